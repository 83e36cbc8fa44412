// The streams of narvo.h, for tables of any size in pieces
// (narvo_cstream_*, narvo_dstream_*): the member encoder and decoder of
// container/member_stream.h behind the interface's checks of its
// arguments and of the order of its calls. A failure gives a code of
// narvo.h and the text the one-shot calls give for the same bytes; a call
// out of sequence gives NARVO_ERROR_PROGRAM, kept for every later call.
#include <cstddef>
#include <cstdlib>

#include "api/buffers.h"
#include "api/context.h"
#include "api/errors.h"
#include "container/container.h"
#include "container/member_stream.h"
#include "narvo.h"

// Each stream, and where the caller is in its sequence of calls.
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

// The code and text of a member encoder's failure.
int encode_failure(const MemberEncoder& e, int status, narvo_error* err) {
    switch (status) {
    case MEMBER_ENCODE_OK: return api_succeed(err);
    case MEMBER_ENCODE_TOO_LARGE: return api_fail(err, NARVO_ERROR_TOO_LARGE, "%s", MSG_TOO_LARGE);
    case MEMBER_ENCODE_CSV: return api_codec_failure(err, NARVO_ERROR_CSV, "", e.message);
    case MEMBER_ENCODE_IS_CONTAINER: return api_fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    case MEMBER_ENCODE_COMPRESS: return api_fail(err, NARVO_ERROR_COMPRESS, "%s", MSG_XZ_COMPRESS_FAILED);
    default: return api_no_memory(err);
    }
}

// The code and text of a member decoder's outcome, worded as for one
// container.
int decode_failure(const MemberDecoder& d, int status, narvo_error* err) {
    if (status == DECODE_OK) return api_succeed(err);
    if (status == DECODE_NO_MEMORY) return api_no_memory(err);
    char text[CONTAINER_STATUS_TEXT_MAX];
    container_status_text(status, d.header, d.decoded, d.rebuilt, d.message, text, sizeof text);
    return api_fail(err, api_decode_code(status), "%s", text);
}

// A stream's answer to a call out of sequence, kept for every later call
// as liblzma keeps LZMA_PROG_ERROR.
int misuse(bool* misused, narvo_error* err) {
    *misused = true;
    return api_fail(err, NARVO_ERROR_PROGRAM, "%s", MSG_AFTER_FINISH);
}

// The checks of a stream call's arguments.
bool stream_args(const void* stream, const void* data, size_t len, const size_t* count) {
    return stream != nullptr && count != nullptr && (data != nullptr || len == 0);
}

} // namespace

extern "C" {

narvo_cstream* narvo_cstream_create(const narvo_cctx* ctx) {
    const narvo_cctx c = ctx != nullptr ? *ctx : narvo_cctx{};
    auto* s = static_cast<narvo_cstream*>(std::malloc(sizeof(narvo_cstream)));
    if (s == nullptr) return nullptr;
    s->finished = s->misused = false;
    member_encoder_init(&s->enc, c.preset, c.extreme, api_plan_threads(c.threads, api_xz_preset(c), c.memlimit),
                        c.member_size, api_limit_of(c.memlimit));
    return s;
}

void narvo_cstream_free(narvo_cstream* s) {
    if (s == nullptr) return;
    member_encoder_end(&s->enc);
    std::free(s);
}

int narvo_cstream_write(narvo_cstream* s, const void* csv, size_t len, size_t* taken, narvo_error* err) {
    if (!stream_args(s, csv, len, taken)) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *taken = 0;
    if (s->misused || (s->finished && s->enc.failed == 0)) return misuse(&s->misused, err);
    const auto* data = csv != nullptr ? static_cast<const unsigned char*>(csv) : API_NO_BYTES;
    return encode_failure(s->enc, member_encoder_write(&s->enc, data, len, taken), err);
}

int narvo_cstream_finish(narvo_cstream* s, narvo_error* err) {
    if (s == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (s->misused) return misuse(&s->misused, err);
    s->finished = true;
    return encode_failure(s->enc, member_encoder_finish(&s->enc), err);
}

int narvo_cstream_read(narvo_cstream* s, void* dst, size_t cap, size_t* got, narvo_error* err) {
    if (!stream_args(s, dst, cap, got)) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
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
    member_decoder_init(&s->dec, api_plan_threads(c.threads, 0, c.memlimit).decoder, api_limit_of(c.memlimit));
    return s;
}

void narvo_dstream_free(narvo_dstream* s) {
    if (s == nullptr) return;
    member_decoder_end(&s->dec);
    std::free(s);
}

int narvo_dstream_write(narvo_dstream* s, const void* container, size_t len, size_t* taken, narvo_error* err) {
    if (!stream_args(s, container, len, taken)) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *taken = 0;
    if (s->misused || (s->finished && s->dec.failed == 0)) return misuse(&s->misused, err);
    const auto* data = container != nullptr ? static_cast<const unsigned char*>(container) : API_NO_BYTES;
    return decode_failure(s->dec, member_decoder_write(&s->dec, data, len, taken), err);
}

int narvo_dstream_finish(narvo_dstream* s, narvo_error* err) {
    if (s == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (s->misused) return misuse(&s->misused, err);
    s->finished = true;
    return decode_failure(s->dec, member_decoder_finish(&s->dec), err);
}

int narvo_dstream_read(narvo_dstream* s, void* dst, size_t cap, size_t* got, narvo_error* err) {
    if (!stream_args(s, dst, cap, got)) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (s->misused) {
        *got = 0;
        return misuse(&s->misused, err);
    }
    return decode_failure(s->dec, member_decoder_read(&s->dec, static_cast<unsigned char*>(dst), cap, got), err);
}

} // extern "C"
