// The C interface of the codec library (narvo.h): each call does in memory
// what one command of the program does with files, through the same codec
// calls in the same order, and reports each failure with the code of the
// header and the text the program prints after "<file>: ". Every codec
// answers "out of memory" itself (core/memory.h); the memory limit of a
// context is held against what a call works out it needs before each
// large allocation.
#include "narvo.h"

#include <lzma.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "colt1/colt1.h"
#include "api/unpack.h"
#include "container/container.h"
#include "container/member_encode.h"
#include "container/member_stream.h"
#include "container/members.h"
#include "container/thread_plan.h"
#include "container/xz.h"
#include "container/xz_tuning.h"
#include "core/growarray.h"
#include "core/memory.h"
#include "core/sink.h"

// The contexts: plain settings, copied by value into each call.
struct narvo_cctx {
    int preset = 6;
    int extreme = 0;
    int threads = 1;
    uint64_t memlimit = 0; // 0: none
    uint64_t member_size = 0; // 0: one member while the table fits one
};

struct narvo_dctx {
    int threads = 1;
    uint64_t memlimit = 0; // 0: none
};

// The streams of tables in pieces (container/member_stream.h), and where
// the caller is in their sequence of calls.
struct narvo_cstream {
    MemberEncoder enc;
    bool finished; // *_finish was called
    bool misused;  // a write came after it: every call is NARVO_ERROR_PROGRAM
};

struct narvo_dstream {
    MemberDecoder dec;
    bool finished;
    bool misused;
};

namespace {

constexpr const char* MSG_NULL = "null argument";
constexpr const char* MSG_BUFFER = "output buffer too small";
constexpr const char* MSG_READ = "cannot read";
constexpr const char* MSG_INFO_SIZE = "narvo_info.size too small";
constexpr const char* MSG_TOO_LARGE = "bad size";
constexpr const char* MSG_AFTER_FINISH = "write after finish";
constexpr const char* COLT1_PREFIX = "COLT1: ";

// Where an empty input points, so that the codecs never see a null pointer.
constexpr unsigned char NO_BYTES[1] = {0};

// The window through which a rebuild reaches a caller's buffer that has no
// room to spare past the CSV's end (small enough to stay in a core's cache).
constexpr uint64_t COPY_WINDOW = uint64_t{256} << 10;

// A sink's flush that appends each piece to a caller's buffer.
struct CopyOut {
    unsigned char* dst;
    uint64_t at;
};

int copy_piece(void* ctx, const unsigned char* data, uint64_t n) {
    auto* c = static_cast<CopyOut*>(ctx);
    std::memcpy(c->dst + c->at, data, static_cast<size_t>(n));
    c->at += n;
    return 0;
}

// Fills `err` (when given) with `code` and the formatted text, cut to what
// fits; returns `code`.
__attribute__((format(printf, 3, 4))) int fail(narvo_error* err, int code, const char* fmt, ...) {
    if (err != nullptr) {
        err->code = code;
        va_list ap;
        va_start(ap, fmt);
        if (std::vsnprintf(err->message, sizeof err->message, fmt, ap) < 0) err->message[0] = '\0';
        va_end(ap);
    }
    return code;
}

bool is_memory_message(const char* message) { return message != nullptr && std::strcmp(message, MSG_NO_MEMORY) == 0; }

// A codec's refusal: "out of memory" is its one failure that is not about
// the bytes; anything else gets `code` and the codec's text behind `prefix`.
int codec_failure(narvo_error* err, int code, const char* prefix, const char* message) {
    if (is_memory_message(message)) return fail(err, NARVO_ERROR_MEMORY, "%s", MSG_NO_MEMORY);
    return fail(err, code, "%s%s", prefix, message != nullptr ? message : "");
}

// The code of a failed decompression's outcome.
int decode_code(int status) {
    switch (status) {
    case DECODE_BAD_HEADER: return NARVO_ERROR_HEADER;
    case DECODE_XZ_CORRUPT: return NARVO_ERROR_CORRUPT;
    case DECODE_TRANSPOSED_MISMATCH: return NARVO_ERROR_TRANSPOSED;
    case DECODE_COLT1: return NARVO_ERROR_COLT1;
    case DECODE_ORIGINAL_MISMATCH: return NARVO_ERROR_ORIGINAL;
    case DECODE_JOIN: return NARVO_ERROR_CSV;
    default: return NARVO_ERROR_MEMORY;
    }
}

int succeed(narvo_error* err) {
    if (err != nullptr) {
        err->code = NARVO_OK;
        err->message[0] = '\0';
    }
    return NARVO_OK;
}

// The checks every call makes of its input: a pointer unless it is empty,
// and no more bytes than the program reads from a file. `*bytes` is where
// the codecs read.
int check_input(const void* data, size_t len, const unsigned char** bytes, narvo_error* err) {
    if (data == nullptr && len != 0) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (len > NARVO_MAX_INPUT) return fail(err, NARVO_ERROR_TOO_LARGE, "%s", MSG_TOO_LARGE);
    *bytes = data == nullptr ? NO_BYTES : static_cast<const unsigned char*>(data);
    return NARVO_OK;
}

// Hands `size` bytes of heap storage of `cap` bytes to the caller, given
// back to the system beyond `size` where the block can shrink.
void hand_over(unsigned char* data, size_t size, size_t cap, narvo_buffer* out) {
    if (size == 0) {
        std::free(data);
        data = nullptr;
    } else if (cap > size) {
        if (void* smaller = std::realloc(data, size); smaller != nullptr) data = static_cast<unsigned char*>(smaller);
    }
    out->data = data;
    out->size = size;
}

void hand_over(ByteBuffer* b, narvo_buffer* out) {
    hand_over(b->data, static_cast<size_t>(b->len), static_cast<size_t>(b->cap), out);
    *b = ByteBuffer{};
}

// A context's limit as the codecs take it: 0 is none.
uint64_t limit_of(uint64_t memlimit) { return memlimit == 0 ? UINT64_MAX : memlimit; }

uint64_t less(uint64_t limit, uint64_t taken) { return taken >= limit ? 0 : limit - taken; }

// The stage counts for a call's `threads` (the NARVO_THREADS meaning): the
// program's thread policy on this machine's readings, with the threads'
// memory held within the context's limit (`memlimit`, 0: none) as well.
// The encoder's count is lowered again once the call knows what else it
// holds (pack_container); no count changes a byte of the result.
StageThreads plan_threads(int threads, uint32_t preset, uint64_t memlimit) {
    if (threads == 1) return StageThreads{};
    const uint64_t memory = std::min(machine_threads_memory(), limit_of(memlimit));
    return plan_stage_threads(threads, machine_processors(), memory, preset);
}

// The xz preset of a context, with LZMA_PRESET_EXTREME or'ed in.
uint32_t xz_preset(const narvo_cctx& c) {
    return pack_preset(c.preset, c.extreme);
}

int no_memory(narvo_error* err) { return fail(err, NARVO_ERROR_MEMORY, "%s", MSG_NO_MEMORY); }

int buffer_too_small(narvo_error* err) { return fail(err, NARVO_ERROR_BUFFER, "%s", MSG_BUFFER); }

// Where a call's result goes: a buffer of the library's (`out`), or the
// caller's `cap` bytes at `dst` with the length in *written.
struct Destination {
    narvo_buffer* out;
    unsigned char* dst;
    size_t cap;
    size_t* written;
};

int check_destination(const Destination& d, narvo_error* err) {
    if (d.out != nullptr) {
        *d.out = narvo_buffer{nullptr, 0};
        return NARVO_OK;
    }
    if (d.written == nullptr || (d.dst == nullptr && d.cap != 0)) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *d.written = 0;
    return NARVO_OK;
}

// Hands `image` (heap, `len` bytes) to the destination: as it is, or copied
// into the caller's buffer when it fits. Releases it unless handed over.
int deliver(unsigned char* image, size_t len, const Destination& d, narvo_error* err) {
    if (d.out != nullptr) {
        hand_over(image, len, SIZE_MAX, d.out);
        return succeed(err);
    }
    const bool fits = len <= d.cap;
    if (fits && len != 0) std::memcpy(d.dst, image, len);
    std::free(image);
    if (!fits) return buffer_too_small(err);
    *d.written = len;
    return succeed(err);
}

// The COLT1 text `colt` (consumed) in one .xz stream behind the container
// header, into `d`: the same steps as the program's c, within `memlimit`
// bytes for the text, the container and the encoder.
int pack_container(ByteBuffer* colt, uint64_t csv_len, const narvo_cctx& c, uint64_t memlimit,
                   const Destination& d, narvo_error* err) {
    PackSettings s;
    s.preset = c.preset;
    s.extreme = c.extreme;
    s.stages = plan_threads(c.threads, xz_preset(c), c.memlimit);
    s.memlimit = memlimit;
    unsigned char* image = nullptr;
    uint64_t image_len = 0;
    switch (member_pack(colt, csv_len, s, d.out == nullptr ? d.dst : nullptr, d.cap, &image, &image_len)) {
    case PACK_OK: break;
    case PACK_NO_MEMORY: return no_memory(err);
    default: return fail(err, NARVO_ERROR_COMPRESS, "%s", MSG_XZ_COMPRESS_FAILED);
    }
    if (image == nullptr) {
        // Made in the caller's buffer.
        *d.written = static_cast<size_t>(image_len);
        return succeed(err);
    }
    return deliver(image, static_cast<size_t>(image_len), d, err);
}

// The xz coder's estimate for a compression with these settings on the
// fewest threads it may run with: what is kept for it while the table is
// transposed (it then gets as many threads as fit, pack_container).
uint64_t encoder_memory(const narvo_cctx& c) {
    const uint32_t preset = xz_preset(c);
    if (plan_threads(c.threads, preset, c.memlimit).blocks) return xz_encoder_memusage(preset, 1);
    return lzma_easy_encoder_memusage(preset);
}

int compress_to(narvo_cctx* ctx, const void* csv, size_t len, const Destination& d, narvo_error* err) {
    if (const int rc = check_destination(d, err); rc != NARVO_OK) return rc;
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    const unsigned char* data = nullptr;
    if (const int rc = check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    if (looks_like_container(data, len)) return fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    const uint64_t limit = limit_of(c.memlimit);
    const uint64_t coder = encoder_memory(c);
    if (coder > limit) return no_memory(err);
    ByteBuffer colt{};
    const char* message = nullptr;
    const int transpose = plan_threads(c.threads, 0, c.memlimit).transpose;
    if (colt1_encode(data, len, &colt, &message, transpose, limit - coder) != 0) {
        std::free(colt.data);
        return codec_failure(err, NARVO_ERROR_CSV, "", message);
    }
    return pack_container(&colt, len, c, limit, d, err);
}

// The CSV of a validated plan into `d`: `memlimit` is what is left beside
// the text and the plan's tables (a buffer of the library's counts
// against it, the caller's does not).
int rebuild_to(Colt1Plan* plan, int threads, uint64_t memlimit, const Destination& d, narvo_error* err) {
    const uint64_t n = plan->csv_len;
    if (d.out != nullptr) {
        if (n + 2 > memlimit) return no_memory(err);
        ByteBuffer csv{};
        if (colt1_rebuild_buffer(plan, &csv, threads) != 0) {
            std::free(csv.data); // reserved before the rebuild failed
            return no_memory(err);
        }
        hand_over(&csv, d.out);
        return succeed(err);
    }
    if (n > d.cap) return buffer_too_small(err);
    // The rebuild keeps two bytes of room past the end: a buffer with that
    // room takes the CSV straight away, any other through a small window.
    if (d.cap - n >= 2) {
        ByteSink sink{d.dst, d.cap, nullptr, nullptr};
        if (colt1_rebuild_threaded(plan, &sink, threads) != 0) return no_memory(err);
    } else {
        CopyOut copy{d.dst, 0};
        auto* window = static_cast<unsigned char*>(alloc_large(COPY_WINDOW));
        if (window == nullptr) return no_memory(err);
        ByteSink sink{window, COPY_WINDOW, copy_piece, &copy};
        const int rc = colt1_rebuild_threaded(plan, &sink, threads);
        std::free(window);
        if (rc != 0) return no_memory(err);
    }
    *d.written = static_cast<size_t>(n);
    return succeed(err);
}

// The decompression of `len` container bytes up to the rebuild: the text
// in *colt (null on failure) and its validated plan, the rebuild's threads
// in *rebuild_threads. `csv_in_memory`: the CSV is to be rebuilt into a
// buffer of the library's, which the memory limit then counts too.
int unpack_checked(const narvo_dctx& c, const unsigned char* data, size_t len, bool csv_in_memory,
                   unsigned char** colt, Colt1Plan* plan, int* rebuild_threads, narvo_error* err) {
    const StageThreads stages = plan_threads(c.threads, 0, c.memlimit);
    XzSettings xz{0, stages.decoder, XzProgress{nullptr, nullptr}};
    xz.decoder_memory = stages.decoder_memory;
    xz.memlimit = limit_of(c.memlimit);
    *rebuild_threads = stages.rebuild;

    ContainerHeader h{};
    uint64_t decoded = 0;
    int status = container_unpack(data, len, xz, &h, colt, &decoded);
    const char* message = nullptr;
    const uint64_t left = less(xz.memlimit, h.transposed_size);
    // The rebuild runs on as many threads as its tables fit in beside the
    // text (and the CSV the header announces, when it is the library's).
    if (status == DECODE_OK) {
        const uint64_t csv = !csv_in_memory ? 0 : h.original_size > UINT64_MAX - 2 ? UINT64_MAX : h.original_size + 2;
        const uint64_t room = less(left, csv);
        *rebuild_threads = colt1_rebuild_threads_within(*colt, h.transposed_size, stages.rebuild, room);
    }
    const RebuildBudget budget{*rebuild_threads, left, csv_in_memory};
    if (status == DECODE_OK) status = container_check(*colt, h, plan, &message, budget);
    if (status == DECODE_OK) return NARVO_OK;
    std::free(*colt);
    *colt = nullptr;
    char text[CONTAINER_STATUS_TEXT_MAX];
    container_status_text(status, h, decoded, plan->csv_len, message, text, sizeof text);
    return fail(err, decode_code(status), "%s", text);
}

// ---- the whole-buffer calls on a file of members ----
//
// Bytes whose walk from the end (container/members.h) finds two or more
// members are a file of members, as d reads them: each member is decoded
// and checked as one container, in file order, and the tables are joined;
// the first member that fails gives its code and message. Any other bytes
// are one container, whose refusal is then the one container's.

// The members of `len` bytes in memory: true with *members filled when
// they are two or more, false when they are one container (or the walk
// fails). NARVO_ERROR_MEMORY in *rc when the list cannot be had.
bool find_members(const unsigned char* data, size_t len, GrowArray<MemberSpan>* members, int* rc,
                  narvo_error* err) {
    *rc = NARVO_OK;
    const int walk = container_members_in(data, len, UINT64_MAX, members);
    if (walk == MEMBERS_NO_MEMORY) *rc = no_memory(err);
    return walk == MEMBERS_OK && members->size >= 2;
}

// The sum of the members' tables in *total; false when a uint64_t cannot
// hold it.
bool members_total(const GrowArray<MemberSpan>& members, uint64_t* total) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < members.size; ++i) {
        const uint64_t n = members.data[i].header.original_size;
        if (n > UINT64_MAX - sum) return false;
        sum += n;
    }
    *total = sum;
    return true;
}

// Room for `need` bytes in the joined table `*buf` of `*cap` bytes, which
// will hold `total` (and the rebuild's 2 bytes of slack) once every member
// is in: doubling without a limit, exactly what is needed under one, so
// that the limit counts no more than the table held.
bool table_room(unsigned char** buf, uint64_t* cap, uint64_t need, uint64_t total, bool limited) {
    if (need <= *cap) return true;
    uint64_t c = need;
    if (!limited && *cap <= (UINT64_MAX - 2) / 2) c = std::max(need, std::min(*cap * 2, total + 2));
    if (c > SIZE_MAX) return false;
    void* p = realloc_large(*buf, static_cast<size_t>(c));
    if (p == nullptr) return false;
    *buf = static_cast<unsigned char*>(p);
    *cap = c;
    return true;
}

// The members `members` of the `data` bytes decompressed into `d`, one
// after another, each rebuilt straight into its place in the joined
// table: the caller's buffer, which must hold the sum of the members'
// tables before anything is decoded, or a buffer of the library's that
// grows as the members come, held against the memory limit beside each
// member's work.
int decompress_members(const narvo_dctx& c, const unsigned char* data, const GrowArray<MemberSpan>& members,
                       const Destination& d, narvo_error* err) {
    uint64_t total = 0;
    if (!members_total(members, &total) || total > SIZE_MAX) return no_memory(err);
    if (d.out == nullptr && total > d.cap) return buffer_too_small(err);
    const uint64_t limit = limit_of(c.memlimit);
    unsigned char* table = nullptr; // the library's, when d.out
    uint64_t room = 0, at = 0;
    int rc = NARVO_OK;
    for (uint64_t i = 0; i < members.size && rc == NARVO_OK; ++i) {
        const MemberSpan& m = members.data[i];
        narvo_dctx one = c;
        if (d.out != nullptr && c.memlimit != 0) one.memlimit = std::max<uint64_t>(less(limit, room), 1);
        unsigned char* colt = nullptr;
        Colt1Plan plan;
        int threads = 1;
        rc = unpack_checked(one, data + m.offset, static_cast<size_t>(m.length), d.out != nullptr, &colt, &plan,
                            &threads, err);
        if (rc != NARVO_OK) break;
        const uint64_t n = plan.csv_len;
        size_t written = 0;
        if (d.out != nullptr) {
            if (!table_room(&table, &room, at + n + 2, total, limit != UINT64_MAX)) {
                rc = no_memory(err);
            } else {
                const Destination here{nullptr, table + at, static_cast<size_t>(room - at), &written};
                rc = rebuild_to(&plan, threads, UINT64_MAX, here, err);
            }
        } else {
            const Destination here{nullptr, d.dst + at, d.cap - static_cast<size_t>(at), &written};
            rc = rebuild_to(&plan, threads, UINT64_MAX, here, err);
        }
        std::free(colt);
        at += n;
    }
    if (rc != NARVO_OK) {
        std::free(table);
        if (d.written != nullptr) *d.written = 0;
        return rc;
    }
    if (d.out != nullptr) {
        hand_over(table, static_cast<size_t>(at), static_cast<size_t>(room), d.out);
    } else {
        *d.written = static_cast<size_t>(at);
    }
    return succeed(err);
}

int decompress_to(narvo_dctx* ctx, const void* container, size_t len, const Destination& d, narvo_error* err) {
    if (const int rc = check_destination(d, err); rc != NARVO_OK) return rc;
    const narvo_dctx c = ctx != nullptr ? *ctx : narvo_dctx{};
    const unsigned char* data = nullptr;
    if (const int rc = check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    GrowArray<MemberSpan> members{16};
    int found = NARVO_OK;
    if (find_members(data, len, &members, &found, err)) return decompress_members(c, data, members, d, err);
    if (found != NARVO_OK) return found;
    ContainerHeader h{};
    // A caller's buffer too small for the CSV the header announces is
    // refused before anything is decoded.
    if (d.out == nullptr && parse_container_header(data, len, &h) == 0 && h.original_size > d.cap)
        return buffer_too_small(err);
    unsigned char* colt = nullptr;
    Colt1Plan plan;
    int threads = 1;
    int rc = unpack_checked(c, data, len, d.out != nullptr, &colt, &plan, &threads, err);
    if (rc == NARVO_OK) rc = rebuild_to(&plan, threads, UINT64_MAX, d, err);
    std::free(colt);
    return rc;
}

// A context's threads parameter.
int set_threads(long long value, int* threads) {
    if (value < 0 || value > THREADS_REQUEST_MAX) return NARVO_ERROR_ARGUMENT;
    *threads = static_cast<int>(value);
    return NARVO_OK;
}

int set_memlimit(long long value, uint64_t* memlimit) {
    if (value < 0) return NARVO_ERROR_ARGUMENT;
    *memlimit = static_cast<uint64_t>(value);
    return NARVO_OK;
}

long long memlimit_value(uint64_t memlimit) {
    return memlimit > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(memlimit);
}

} // namespace

extern "C" {

const char* narvo_version(void) { return NARVO_VERSION_STRING; }

unsigned narvo_version_number(void) { return NARVO_VERSION_NUMBER; }

const char* narvo_code_text(int code) {
    switch (code) {
    case NARVO_OK: return "ok";
    case NARVO_ERROR_MEMORY: return MSG_NO_MEMORY;
    case NARVO_ERROR_ARGUMENT: return "invalid argument";
    case NARVO_ERROR_TOO_LARGE: return MSG_TOO_LARGE;
    case NARVO_ERROR_CSV: return "CSV refused by the COLT1 transpose";
    case NARVO_ERROR_IS_CONTAINER: return MSG_ALREADY_CONTAINER;
    case NARVO_ERROR_COMPRESS: return MSG_XZ_COMPRESS_FAILED;
    case NARVO_ERROR_HEADER: return MSG_NOT_CONTAINER;
    case NARVO_ERROR_CORRUPT: return MSG_XZ_CORRUPT;
    case NARVO_ERROR_TRANSPOSED: return "transposed size mismatch";
    case NARVO_ERROR_COLT1: return "COLT1 decode failed";
    case NARVO_ERROR_ORIGINAL: return "output size mismatch";
    case NARVO_ERROR_ROUNDTRIP: return "round-trip output differs from input";
    case NARVO_ERROR_BUFFER: return MSG_BUFFER;
    case NARVO_ERROR_READ: return MSG_READ;
    case NARVO_ERROR_PROGRAM: return "call out of sequence";
    default: return "unknown error";
    }
}

narvo_cctx* narvo_cctx_create(void) {
    void* p = std::malloc(sizeof(narvo_cctx));
    return p == nullptr ? nullptr : new (p) narvo_cctx{};
}

narvo_dctx* narvo_dctx_create(void) {
    void* p = std::malloc(sizeof(narvo_dctx));
    return p == nullptr ? nullptr : new (p) narvo_dctx{};
}

void narvo_cctx_free(narvo_cctx* ctx) { std::free(ctx); }

void narvo_dctx_free(narvo_dctx* ctx) { std::free(ctx); }

int narvo_cctx_set(narvo_cctx* ctx, narvo_param param, long long value) {
    if (ctx == nullptr) return NARVO_ERROR_ARGUMENT;
    switch (param) {
    case NARVO_PARAM_PRESET:
        if (value < 0 || value > 9) return NARVO_ERROR_ARGUMENT;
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

void narvo_free(narvo_buffer* buf) {
    if (buf == nullptr) return;
    std::free(buf->data);
    buf->data = nullptr;
    buf->size = 0;
}

int narvo_compress(narvo_cctx* ctx, const void* csv, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    return compress_to(ctx, csv, len, Destination{out, nullptr, 0, nullptr}, err);
}

int narvo_compress_into(narvo_cctx* ctx, const void* csv, size_t len, void* dst, size_t cap, size_t* written,
                        narvo_error* err) {
    return compress_to(ctx, csv, len, Destination{nullptr, static_cast<unsigned char*>(dst), cap, written}, err);
}

size_t narvo_compress_bound(const void* csv, size_t len) {
    const unsigned char* data = nullptr;
    if (check_input(csv, len, &data, nullptr) != NARVO_OK || looks_like_container(data, len)) return 0;
    uint64_t text_len = 0;
    const char* message = nullptr;
    if (colt1_measure(data, len, &text_len, &message) != 0) return 0;
    // The most blocks any preset lays the text out in: the smallest blocks
    // are preset 0's, and none is shorter than a quarter of their maximum.
    const uint64_t blocks = text_len / (xz_block_max(0) / 4) + 2;
    const uint64_t bound = container_pack_bound(text_len, static_cast<size_t>(blocks));
    return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

int narvo_decompress(narvo_dctx* ctx, const void* container, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    return decompress_to(ctx, container, len, Destination{out, nullptr, 0, nullptr}, err);
}

int narvo_decompress_into(narvo_dctx* ctx, const void* container, size_t len, void* dst, size_t cap,
                          size_t* written, narvo_error* err) {
    return decompress_to(ctx, container, len, Destination{nullptr, static_cast<unsigned char*>(dst), cap, written},
                         err);
}

int narvo_decompressed_size(const void* container, size_t len, uint64_t* size, narvo_error* err) {
    if (size == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *size = 0;
    const unsigned char* data = nullptr;
    if (const int rc = check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    GrowArray<MemberSpan> members{16};
    int found = NARVO_OK;
    if (find_members(data, len, &members, &found, err)) {
        if (!members_total(members, size)) return no_memory(err);
        return succeed(err);
    }
    if (found != NARVO_OK) return found;
    ContainerHeader h{};
    uint64_t text_len = 0;
    int status = container_measure(data, len, &h, &text_len);
    if (status == DECODE_OK && h.transposed_size < text_len) status = DECODE_XZ_CORRUPT;
    if (status == DECODE_OK && h.transposed_size > text_len) status = DECODE_TRANSPOSED_MISMATCH;
    if (status != DECODE_OK) {
        char text[CONTAINER_STATUS_TEXT_MAX];
        container_status_text(status, h, text_len, 0, nullptr, text, sizeof text);
        return fail(err, decode_code(status), "%s", text);
    }
    *size = h.original_size;
    return succeed(err);
}

int narvo_read_info(const void* container, size_t len, narvo_info* info, narvo_error* err) {
    if (info == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    // The record of version 1.0 ends with container_size; a later one only
    // grows after it.
    constexpr size_t v1_size = offsetof(narvo_info, container_size) + sizeof info->container_size;
    if (info->size < v1_size) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_INFO_SIZE);
    const unsigned char* data = nullptr;
    if (const int rc = check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    ContainerHeader h{};
    if (parse_container_header(data, len, &h) != 0) return fail(err, NARVO_ERROR_HEADER, "%s", MSG_NOT_CONTAINER);
    info->original_size = h.original_size;
    info->transposed_size = h.transposed_size;
    info->preset = h.preset;
    info->extreme = h.extreme;
    info->container_size = len;
    return succeed(err);
}

int narvo_check(narvo_cctx* ctx, const void* csv, size_t len, narvo_error* err) {
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    const unsigned char* data = nullptr;
    if (const int rc = check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    const char* message = nullptr;
    const int threads = plan_threads(c.threads, 0, c.memlimit).transpose;
    if (colt1_roundtrip(data, len, &message, threads, limit_of(c.memlimit)) == 0) return succeed(err);
    // The reason tells which side failed: the decoder's texts begin
    // "COLT1: ", the encoder's are its refusals of the CSV.
    int code = NARVO_ERROR_CSV;
    if (message != nullptr && std::strncmp(message, COLT1_PREFIX, std::strlen(COLT1_PREFIX)) == 0)
        code = NARVO_ERROR_COLT1;
    else if (message != nullptr && std::strcmp(message, MSG_ROUNDTRIP_DIFFERS) == 0)
        code = NARVO_ERROR_ROUNDTRIP;
    return codec_failure(err, code, "", message);
}

int narvo_colt1_encode(narvo_cctx* ctx, const void* csv, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    const unsigned char* data = nullptr;
    if (const int rc = check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    if (looks_like_container(data, len)) return fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    ByteBuffer colt{};
    const char* message = nullptr;
    const int threads = plan_threads(c.threads, 0, c.memlimit).transpose;
    if (colt1_encode(data, len, &colt, &message, threads, limit_of(c.memlimit)) != 0) {
        std::free(colt.data);
        return codec_failure(err, NARVO_ERROR_CSV, "", message);
    }
    hand_over(&colt, out);
    return succeed(err);
}

int narvo_colt1_decode(narvo_dctx* ctx, const void* colt1, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    const narvo_dctx c = ctx != nullptr ? *ctx : narvo_dctx{};
    const unsigned char* data = nullptr;
    if (const int rc = check_input(colt1, len, &data, err); rc != NARVO_OK) return rc;
    const uint64_t limit = limit_of(c.memlimit);
    // The rebuild runs on as many threads as its tables fit in, beside the
    // CSV once its length is known.
    int threads = colt1_rebuild_threads_within(data, len, plan_threads(c.threads, 0, c.memlimit).rebuild, limit);
    if (colt1_plan_memory(data, len, threads) > limit) return no_memory(err);
    const char* message = nullptr;
    Colt1Plan plan;
    if (colt1_validate(data, len, &plan, &message) != 0) return codec_failure(err, NARVO_ERROR_COLT1, "", message);
    const uint64_t csv = plan.csv_len > UINT64_MAX - 2 ? UINT64_MAX : plan.csv_len + 2;
    threads = colt1_rebuild_threads_within(data, len, threads, less(limit, csv));
    const uint64_t tables = colt1_plan_memory(data, len, threads);
    return rebuild_to(&plan, threads, less(limit, tables), Destination{out, nullptr, 0, nullptr}, err);
}

} // extern "C"

// ---- tables of any size: members, in pieces ----

namespace {

// The code and text of a member encoder's failure.
int encode_failure(const MemberEncoder& e, int status, narvo_error* err) {
    switch (status) {
    case MEMBER_ENCODE_OK: return succeed(err);
    case MEMBER_ENCODE_TOO_LARGE: return fail(err, NARVO_ERROR_TOO_LARGE, "%s", MSG_TOO_LARGE);
    case MEMBER_ENCODE_CSV: return codec_failure(err, NARVO_ERROR_CSV, "", e.message);
    case MEMBER_ENCODE_IS_CONTAINER: return fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    case MEMBER_ENCODE_COMPRESS: return fail(err, NARVO_ERROR_COMPRESS, "%s", MSG_XZ_COMPRESS_FAILED);
    default: return no_memory(err);
    }
}

// The code and text of a member decoder's outcome, worded as for one
// container.
int decode_failure(const MemberDecoder& d, int status, narvo_error* err) {
    if (status == DECODE_OK) return succeed(err);
    if (status == DECODE_NO_MEMORY) return no_memory(err);
    char text[CONTAINER_STATUS_TEXT_MAX];
    container_status_text(status, d.header, d.decoded, d.rebuilt, d.message, text, sizeof text);
    return fail(err, decode_code(status), "%s", text);
}

// A stream's answer to a call out of sequence, kept for every later call
// as liblzma keeps LZMA_PROG_ERROR.
int misuse(bool* misused, narvo_error* err) {
    *misused = true;
    return fail(err, NARVO_ERROR_PROGRAM, "%s", MSG_AFTER_FINISH);
}

// The checks of a stream call's arguments.
bool stream_args(const void* stream, const void* data, size_t len, const size_t* count) {
    return stream != nullptr && count != nullptr && (data != nullptr || len == 0);
}

struct ListReader {
    narvo_read_at read;
    void* ctx;
};

int list_read(void* ctx, uint64_t offset, unsigned char* buf, size_t len) {
    const auto* r = static_cast<const ListReader*>(ctx);
    return r->read(r->ctx, offset, buf, len) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

narvo_cstream* narvo_cstream_create(const narvo_cctx* ctx) {
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    auto* s = static_cast<narvo_cstream*>(std::malloc(sizeof(narvo_cstream)));
    if (s == nullptr) return nullptr;
    s->finished = s->misused = false;
    member_encoder_init(&s->enc, c.preset, c.extreme, plan_threads(c.threads, xz_preset(c), c.memlimit),
                        c.member_size, limit_of(c.memlimit));
    return s;
}

void narvo_cstream_free(narvo_cstream* s) {
    if (s == nullptr) return;
    member_encoder_end(&s->enc);
    std::free(s);
}

int narvo_cstream_write(narvo_cstream* s, const void* csv, size_t len, size_t* taken, narvo_error* err) {
    if (!stream_args(s, csv, len, taken)) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *taken = 0;
    if (s->misused || (s->finished && s->enc.failed == 0)) return misuse(&s->misused, err);
    const auto* data = csv != nullptr ? static_cast<const unsigned char*>(csv) : NO_BYTES;
    return encode_failure(s->enc, member_encoder_write(&s->enc, data, len, taken), err);
}

int narvo_cstream_finish(narvo_cstream* s, narvo_error* err) {
    if (s == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (s->misused) return misuse(&s->misused, err);
    s->finished = true;
    return encode_failure(s->enc, member_encoder_finish(&s->enc), err);
}

int narvo_cstream_read(narvo_cstream* s, void* dst, size_t cap, size_t* got, narvo_error* err) {
    if (!stream_args(s, dst, cap, got)) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (s->misused) {
        *got = 0;
        return misuse(&s->misused, err);
    }
    return encode_failure(s->enc, member_encoder_read(&s->enc, static_cast<unsigned char*>(dst), cap, got), err);
}

narvo_dstream* narvo_dstream_create(const narvo_dctx* ctx) {
    const narvo_dctx c = ctx != nullptr ? *ctx : narvo_dctx{};
    auto* s = static_cast<narvo_dstream*>(std::malloc(sizeof(narvo_dstream)));
    if (s == nullptr) return nullptr;
    s->finished = s->misused = false;
    member_decoder_init(&s->dec, plan_threads(c.threads, 0, c.memlimit).decoder, limit_of(c.memlimit));
    return s;
}

void narvo_dstream_free(narvo_dstream* s) {
    if (s == nullptr) return;
    member_decoder_end(&s->dec);
    std::free(s);
}

int narvo_dstream_write(narvo_dstream* s, const void* container, size_t len, size_t* taken, narvo_error* err) {
    if (!stream_args(s, container, len, taken)) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *taken = 0;
    if (s->misused || (s->finished && s->dec.failed == 0)) return misuse(&s->misused, err);
    const auto* data = container != nullptr ? static_cast<const unsigned char*>(container) : NO_BYTES;
    return decode_failure(s->dec, member_decoder_write(&s->dec, data, len, taken), err);
}

int narvo_dstream_finish(narvo_dstream* s, narvo_error* err) {
    if (s == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (s->misused) return misuse(&s->misused, err);
    s->finished = true;
    return decode_failure(s->dec, member_decoder_finish(&s->dec), err);
}

int narvo_dstream_read(narvo_dstream* s, void* dst, size_t cap, size_t* got, narvo_error* err) {
    if (!stream_args(s, dst, cap, got)) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (s->misused) {
        *got = 0;
        return misuse(&s->misused, err);
    }
    return decode_failure(s->dec, member_decoder_read(&s->dec, static_cast<unsigned char*>(dst), cap, got), err);
}

int narvo_list_members(narvo_read_at read, void* ctx, uint64_t file_size, narvo_member* members, size_t cap,
                       size_t* count, narvo_error* err) {
    if (read == nullptr || count == nullptr || (members == nullptr && cap != 0))
        return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *count = 0;
    ListReader r{read, ctx};
    const XzReadAt at{list_read, &r};
    GrowArray<MemberSpan> found{16};
    const int rc = container_members(at, file_size, UINT64_MAX, &found);
    if (rc == MEMBERS_READ) return fail(err, NARVO_ERROR_READ, "%s", MSG_READ);
    if (rc == MEMBERS_NO_MEMORY) return no_memory(err);
    if (rc != MEMBERS_OK) {
        // Not a sequence of members: what one container's decoding says.
        unsigned char head[NARVO_HEADER_SIZE];
        ContainerHeader h{};
        if (file_size < NARVO_HEADER_SIZE) return fail(err, NARVO_ERROR_HEADER, "%s", MSG_NOT_CONTAINER);
        if (list_read(&r, 0, head, sizeof head) != 0) return fail(err, NARVO_ERROR_READ, "%s", MSG_READ);
        if (parse_container_header(head, sizeof head, &h) != 0)
            return fail(err, NARVO_ERROR_HEADER, "%s", MSG_NOT_CONTAINER);
        return fail(err, NARVO_ERROR_CORRUPT, "%s", MSG_XZ_CORRUPT);
    }
    for (uint64_t i = 0; i < found.size && i < cap; ++i) {
        const MemberSpan& m = found.data[i];
        members[i] = narvo_member{m.offset, m.length, m.header.original_size};
    }
    *count = static_cast<size_t>(found.size);
    return succeed(err);
}

} // extern "C"

int api_unpack_table(narvo_dctx* ctx, const void* container, size_t len, UnpackedTable* out, narvo_error* err) {
    const narvo_dctx c = ctx != nullptr ? *ctx : narvo_dctx{};
    const unsigned char* data = nullptr;
    if (const int rc = check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    return unpack_checked(c, data, len, false, &out->colt, &out->plan, &out->rebuild_threads, err);
}
