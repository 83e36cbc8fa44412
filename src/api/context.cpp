// The contexts' calls of narvo.h (create, free, set, get) and what a call
// derives from a context: see api/context.h.
#include "api/context.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "container/member_encode.h"

// Turns a context's stored settings into the thread counts and xz preset a call runs with, and
// guards what may be stored. Setters range-check the long long before any cast, so a refused value
// leaves the context unchanged; getters widen the fields back. The planner gets the smaller of the
// machine's memory reading and the context's limit, where a limit of 0 becomes UINT64_MAX and so
// leaves the machine's reading in force.
StageThreads api_plan_threads(int threads, uint32_t preset, uint64_t memlimit) {
    // One thread, the default of both contexts, takes the default plan without reading the
    // machine's memory or processors.
    if (threads == 1) return StageThreads{};
    const uint64_t memory = std::min(machine_threads_memory(), api_limit_of(memlimit));
    return plan_stage_threads(threads, machine_processors(), memory, preset);
}

uint32_t api_xz_preset(const narvo_cctx& c) { return pack_preset(c.preset, c.extreme); }

namespace {

// A context's threads parameter.
int set_threads(long long value, int* threads) {
    // The range is checked on the wide value, since the cast to int could turn a huge request into
    // a small valid one. Zero passes and goes to plan_stage_threads as it is.
    if (value < 0 || value > THREADS_REQUEST_MAX) return NARVO_ERROR_ARGUMENT;
    *threads = static_cast<int>(value);
    return NARVO_OK;
}

// Also stores the member size, which has the same range: zero or more, with 0 as its "not set"
// value.
int set_memlimit(long long value, uint64_t* memlimit) {
    // A negative value must stop here: cast to uint64_t, -1 would become the largest limit there
    // is.
    if (value < 0) return NARVO_ERROR_ARGUMENT;
    *memlimit = static_cast<uint64_t>(value);
    return NARVO_OK;
}

// Caps at LLONG_MAX, because a field above it would not fit the signed result. Values stored by
// set_memlimit come back exactly.
long long memlimit_value(uint64_t memlimit) {
    return memlimit > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(memlimit);
}

} // namespace

extern "C" {

narvo_cctx* narvo_cctx_create(void) {
    // malloc with placement new reports a lack of memory as null instead of throwing through the C
    // interface; the new applies the defaults, such as preset 6.
    void* p = std::malloc(sizeof(narvo_cctx));
    return p == nullptr ? nullptr : new (p) narvo_cctx{};
}

narvo_dctx* narvo_dctx_create(void) {
    void* p = std::malloc(sizeof(narvo_dctx));
    return p == nullptr ? nullptr : new (p) narvo_dctx{};
}

// Plain free matches the malloc in narvo_cctx_create. The context holds only numbers, so no
// destructor is needed, and null is accepted.
void narvo_cctx_free(narvo_cctx* ctx) { std::free(ctx); }

void narvo_dctx_free(narvo_dctx* ctx) { std::free(ctx); }

int narvo_cctx_set(narvo_cctx* ctx, narvo_param param, long long value) {
    if (ctx == nullptr) return NARVO_ERROR_ARGUMENT;
    switch (param) {
    case NARVO_PARAM_PRESET:
        if (value < 0 || value > PACK_PRESET_MAX) return NARVO_ERROR_ARGUMENT;
        ctx->preset = static_cast<int>(value);
        return NARVO_OK;
    case NARVO_PARAM_EXTREME:
        if (value != 0 && value != 1) return NARVO_ERROR_ARGUMENT;
        ctx->extreme = static_cast<int>(value);
        return NARVO_OK;
    case NARVO_PARAM_THREADS: return set_threads(value, &ctx->threads);
    case NARVO_PARAM_MEMLIMIT: return set_memlimit(value, &ctx->memlimit);
    case NARVO_PARAM_MEMBER_SIZE: return set_memlimit(value, &ctx->member_size);
    default: return NARVO_ERROR_ARGUMENT;
    }
}

// Takes just the two settings a narvo_dctx has; preset, extreme and member size are refused as
// arguments.
int narvo_dctx_set(narvo_dctx* ctx, narvo_param param, long long value) {
    if (ctx == nullptr) return NARVO_ERROR_ARGUMENT;
    switch (param) {
    case NARVO_PARAM_THREADS: return set_threads(value, &ctx->threads);
    case NARVO_PARAM_MEMLIMIT: return set_memlimit(value, &ctx->memlimit);
    default: return NARVO_ERROR_ARGUMENT;
    }
}

int narvo_cctx_get(const narvo_cctx* ctx, narvo_param param, long long* value) {
    if (ctx == nullptr || value == nullptr) return NARVO_ERROR_ARGUMENT;
    switch (param) {
    case NARVO_PARAM_PRESET: *value = ctx->preset; return NARVO_OK;
    case NARVO_PARAM_EXTREME: *value = ctx->extreme; return NARVO_OK;
    case NARVO_PARAM_THREADS: *value = ctx->threads; return NARVO_OK;
    case NARVO_PARAM_MEMLIMIT: *value = memlimit_value(ctx->memlimit); return NARVO_OK;
    case NARVO_PARAM_MEMBER_SIZE: *value = memlimit_value(ctx->member_size); return NARVO_OK;
    // An unknown parameter returns the error with *value left unwritten.
    default: return NARVO_ERROR_ARGUMENT;
    }
}

int narvo_dctx_get(const narvo_dctx* ctx, narvo_param param, long long* value) {
    if (ctx == nullptr || value == nullptr) return NARVO_ERROR_ARGUMENT;
    switch (param) {
    case NARVO_PARAM_THREADS: *value = ctx->threads; return NARVO_OK;
    case NARVO_PARAM_MEMLIMIT: *value = memlimit_value(ctx->memlimit); return NARVO_OK;
    default: return NARVO_ERROR_ARGUMENT;
    }
}

} // extern "C"
