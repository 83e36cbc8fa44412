// The one-shot calls of narvo.h that take a CSV: narvo_compress and
// narvo_compress_into (one container in memory, the bytes the program's c
// writes for the same table and settings), narvo_compress_bound,
// narvo_check (the round trip) and narvo_colt1_encode (the text alone).
// Each reports a failure with a code of narvo.h and the codecs' text
// (api/errors.h); the memory limit of a context is held against what a
// call works out it needs before each large allocation.
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/buffers.h"
#include "api/context.h"
#include "api/errors.h"
#include "colt1/colt1.h"
#include "container/container.h"
#include "container/member_encode.h"
#include "container/xz.h"
#include "container/xz_tuning.h"
#include "narvo.h"

namespace {

constexpr const char* COLT1_PREFIX = "COLT1: ";

// The COLT1 text `colt` (consumed) in one .xz stream behind the container
// header, into `d` (member_pack), within `memlimit` bytes for the text, the
// container and the encoder.
int pack_container(ByteBuffer* colt, uint64_t csv_len, const narvo_cctx& c, uint64_t memlimit,
                   const Destination& d, narvo_error* err) {
    PackSettings s;
    s.preset = c.preset;
    s.extreme = c.extreme;
    s.stages = api_plan_threads(c.threads, api_xz_preset(c), c.memlimit);
    s.memlimit = memlimit;
    unsigned char* image = nullptr;
    uint64_t image_len = 0;
    switch (member_pack(colt, csv_len, s, d.out == nullptr ? d.dst : nullptr, d.cap, &image, &image_len)) {
    case PACK_OK: break;
    case PACK_NO_MEMORY: return api_no_memory(err);
    default: return api_fail(err, NARVO_ERROR_COMPRESS, "%s", MSG_XZ_COMPRESS_FAILED);
    }
    if (image == nullptr) {
        // Made in the caller's buffer.
        *d.written = static_cast<size_t>(image_len);
        return api_succeed(err);
    }
    return api_deliver(image, static_cast<size_t>(image_len), d, err);
}

// The xz coder's estimate for a compression with these settings on the
// fewest threads it may run with: what is kept for it while the table is
// transposed (it then gets as many threads as fit, pack_container).
uint64_t encoder_memory(const narvo_cctx& c) {
    const uint32_t preset = api_xz_preset(c);
    if (api_plan_threads(c.threads, preset, c.memlimit).blocks) return xz_encoder_memusage(preset, 1);
    return lzma_easy_encoder_memusage(preset);
}

int compress_to(narvo_cctx* ctx, const void* csv, size_t len, const Destination& d, narvo_error* err) {
    if (const int rc = api_check_destination(d, err); rc != NARVO_OK) return rc;
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    if (looks_like_container(data, len))
        return api_fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    const uint64_t limit = api_limit_of(c.memlimit);
    const uint64_t coder = encoder_memory(c);
    if (coder > limit) return api_no_memory(err);
    ByteBuffer colt{};
    const char* message = nullptr;
    const int transpose = api_plan_threads(c.threads, 0, c.memlimit).transpose;
    MemberJoin join;
    switch (member_transpose(data, len, false, transpose, limit - coder, &join, &colt, &message)) {
    case MEMBER_ENCODE_OK: break;
    case MEMBER_ENCODE_NO_MEMORY: return api_no_memory(err);
    default: return api_codec_failure(err, NARVO_ERROR_CSV, "", message);
    }
    return pack_container(&colt, len, c, limit, d, err);
}

} // namespace

extern "C" {

int narvo_compress(narvo_cctx* ctx, const void* csv, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    return compress_to(ctx, csv, len, Destination{out, nullptr, 0, nullptr}, err);
}

int narvo_compress_into(narvo_cctx* ctx, const void* csv, size_t len, void* dst, size_t cap, size_t* written,
                        narvo_error* err) {
    return compress_to(ctx, csv, len, Destination{nullptr, static_cast<unsigned char*>(dst), cap, written}, err);
}

size_t narvo_compress_bound(const void* csv, size_t len) {
    const unsigned char* data = nullptr;
    if (api_check_input(csv, len, &data, nullptr) != NARVO_OK || looks_like_container(data, len)) return 0;
    uint64_t text_len = 0;
    const char* message = nullptr;
    if (colt1_measure(data, len, &text_len, &message) != 0) return 0;
    // The most blocks any preset lays the text out in: the smallest blocks
    // are preset 0's, and none is shorter than a quarter of their maximum.
    const uint64_t blocks = text_len / (xz_block_max(0) / 4) + 2;
    const uint64_t bound = container_pack_bound(text_len, static_cast<size_t>(blocks));
    return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

int narvo_check(narvo_cctx* ctx, const void* csv, size_t len, narvo_error* err) {
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    const char* message = nullptr;
    const int threads = api_plan_threads(c.threads, 0, c.memlimit).transpose;
    if (colt1_roundtrip(data, len, &message, threads, api_limit_of(c.memlimit)) == 0) return api_succeed(err);
    // The reason tells which side failed: the decoder's texts begin
    // "COLT1: ", the encoder's are its refusals of the CSV.
    int code = NARVO_ERROR_CSV;
    if (message != nullptr && std::strncmp(message, COLT1_PREFIX, std::strlen(COLT1_PREFIX)) == 0)
        code = NARVO_ERROR_COLT1;
    else if (message != nullptr && std::strcmp(message, MSG_ROUNDTRIP_DIFFERS) == 0)
        code = NARVO_ERROR_ROUNDTRIP;
    return api_codec_failure(err, code, "", message);
}

int narvo_colt1_encode(narvo_cctx* ctx, const void* csv, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    if (looks_like_container(data, len))
        return api_fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    ByteBuffer colt{};
    const char* message = nullptr;
    const int threads = api_plan_threads(c.threads, 0, c.memlimit).transpose;
    if (colt1_encode(data, len, &colt, &message, threads, api_limit_of(c.memlimit)) != 0) {
        std::free(colt.data);
        return api_codec_failure(err, NARVO_ERROR_CSV, "", message);
    }
    api_hand_over(&colt, out);
    return api_succeed(err);
}

} // extern "C"
