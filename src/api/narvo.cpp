// The C interface of the codec library (narvo.h): each call does in memory
// what one command of the program does with files, through the same codec
// calls in the same order, and reports each failure with the code of the
// header and the text the program prints after "<file>: ".
//
// Until every codec returns "out of memory" itself, these still end the
// process (api/codec_fatal.cpp) when an allocation inside a codec fails:
// the COLT1 encoder's text and tables (compress, check, COLT1 encode), the
// section and block tables and the trial buffers of a threaded compress,
// the plan's tables and the rebuilt CSV (decompress, COLT1 decode) and the
// comparison window of check. The call's own buffers (the container image,
// the COLT1 text of a decompress) are checked here.
#include "narvo.h"

#include <lzma.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "container/container.h"
#include "container/thread_plan.h"
#include "container/xz.h"
#include "container/xz_tuning.h"
#include "core/growarray.h"
#include "core/memory.h"

namespace {

constexpr const char* MSG_NULL = "null argument";
constexpr const char* MSG_PRESET = "preset must be 0-9";
constexpr const char* MSG_THREADS = "threads must be 0-16384";
constexpr const char* MSG_TOO_LARGE = "bad size";
constexpr const char* COLT1_PREFIX = "COLT1: ";

// Where an empty input points, so that the codecs never see a null pointer.
constexpr unsigned char NO_BYTES[1] = {0};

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

int check_threads(int threads, narvo_error* err) {
    if (threads < 0 || threads > THREADS_REQUEST_MAX) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_THREADS);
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

// The stage counts for a call's `threads` (the NARVO_THREADS meaning): the
// program's thread policy on this machine's readings.
StageThreads plan_threads(int threads, uint32_t preset) {
    if (threads == 1) return StageThreads{};
    return plan_stage_threads(threads, machine_processors(), machine_threads_memory(), preset);
}

// The COLT1 text `colt` (consumed) in one .xz stream behind the container
// header, into `out`: the same steps as the program's c.
int pack_container(ByteBuffer* colt, uint64_t csv_len, const narvo_options& o, narvo_buffer* out,
                   narvo_error* err) {
    const uint32_t preset = static_cast<uint32_t>(o.preset) | (o.extreme != 0 ? LZMA_PRESET_EXTREME : 0u);
    const StageThreads stages = plan_threads(o.threads, preset);
    XzSettings xz{preset, 1, XzProgress{nullptr, nullptr}};
    BlockPlan plan;
    // As in the program: any request for threads lays the text out in
    // blocks, the same on every machine.
    if (stages.blocks) {
        if (container_plan_blocks(colt->data, colt->len, preset, stages.trials, &plan) != 0) {
            std::free(colt->data);
            *colt = ByteBuffer{};
            return fail(err, NARVO_ERROR_MEMORY, "%s", MSG_NO_MEMORY);
        }
        if (plan.ncuts > 0) {
            xz.threads = stages.encoder;
            xz.release_input = true;
        }
    }
    unsigned char* image = nullptr;
    uint64_t image_len = 0;
    switch (container_pack(colt, csv_len, o.preset, o.extreme, &plan, xz, &image, &image_len)) {
    case PACK_OK: break;
    case PACK_NO_MEMORY: return fail(err, NARVO_ERROR_MEMORY, "%s", MSG_NO_MEMORY);
    default: return fail(err, NARVO_ERROR_COMPRESS, "%s", MSG_XZ_COMPRESS_FAILED);
    }
    hand_over(image, static_cast<size_t>(image_len), SIZE_MAX, out);
    return succeed(err);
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
    default: return "unknown error";
    }
}

void narvo_options_init(narvo_options* opts) {
    if (opts == nullptr) return;
    opts->preset = 6;
    opts->extreme = 0;
    opts->threads = 1;
}

void narvo_free(narvo_buffer* buf) {
    if (buf == nullptr) return;
    std::free(buf->data);
    buf->data = nullptr;
    buf->size = 0;
}

int narvo_compress(const void* csv, size_t len, const narvo_options* opts, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    narvo_options o;
    narvo_options_init(&o);
    if (opts != nullptr) o = *opts;
    if (o.preset < 0 || o.preset > 9) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_PRESET);
    if (const int rc = check_threads(o.threads, err); rc != NARVO_OK) return rc;
    const unsigned char* data = nullptr;
    if (const int rc = check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    if (looks_like_container(data, len)) return fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    ByteBuffer colt{};
    const char* message = nullptr;
    const int transpose = plan_threads(o.threads, 0).transpose;
    if (colt1_encode(data, len, &colt, &message, transpose) != 0) {
        std::free(colt.data);
        return codec_failure(err, NARVO_ERROR_CSV, "", message);
    }
    return pack_container(&colt, len, o, out, err);
}

int narvo_decompress(const void* container, size_t len, int threads, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    if (const int rc = check_threads(threads, err); rc != NARVO_OK) return rc;
    const unsigned char* data = nullptr;
    if (const int rc = check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    const StageThreads stages = plan_threads(threads, 0);
    XzSettings xz{0, stages.decoder, XzProgress{nullptr, nullptr}};
    xz.decoder_memory = stages.decoder_memory;

    ContainerHeader h{};
    uint64_t decoded = 0;
    unsigned char* colt = nullptr;
    int status = container_unpack(data, len, xz, &h, &colt, &decoded);
    const char* message = nullptr;
    Colt1Plan plan;
    if (status == DECODE_OK) status = container_check(colt, h, &plan, &message);
    int rc = NARVO_OK;
    if (status != DECODE_OK) {
        char text[CONTAINER_STATUS_TEXT_MAX];
        container_status_text(status, h, decoded, plan.csv_len, message, text, sizeof text);
        rc = fail(err, decode_code(status), "%s", text);
    }
    if (rc == NARVO_OK) {
        ByteBuffer csv{};
        if (colt1_rebuild_buffer(&plan, &csv, stages.rebuild) != 0) {
            rc = fail(err, NARVO_ERROR_MEMORY, "%s", MSG_NO_MEMORY);
        } else {
            hand_over(&csv, out);
            succeed(err);
        }
    }
    std::free(colt);
    return rc;
}

int narvo_read_info(const void* container, size_t len, narvo_info* info, narvo_error* err) {
    if (info == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    const unsigned char* data = nullptr;
    if (const int rc = check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    ContainerHeader h{};
    if (parse_container_header(data, len, &h) != 0) return fail(err, NARVO_ERROR_HEADER, "%s", MSG_NOT_CONTAINER);
    *info = narvo_info{h.original_size, h.transposed_size, h.preset, h.extreme, len};
    return succeed(err);
}

int narvo_check(const void* csv, size_t len, narvo_error* err) {
    const unsigned char* data = nullptr;
    if (const int rc = check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    const char* message = nullptr;
    if (colt1_roundtrip(data, len, &message) == 0) return succeed(err);
    // The reason tells which side failed: the decoder's texts begin
    // "COLT1: ", the encoder's are its refusals of the CSV.
    int code = NARVO_ERROR_CSV;
    if (message != nullptr && std::strncmp(message, COLT1_PREFIX, std::strlen(COLT1_PREFIX)) == 0)
        code = NARVO_ERROR_COLT1;
    else if (message != nullptr && std::strcmp(message, MSG_ROUNDTRIP_DIFFERS) == 0)
        code = NARVO_ERROR_ROUNDTRIP;
    return codec_failure(err, code, "", message);
}

int narvo_colt1_encode(const void* csv, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    const unsigned char* data = nullptr;
    if (const int rc = check_input(csv, len, &data, err); rc != NARVO_OK) return rc;
    if (looks_like_container(data, len)) return fail(err, NARVO_ERROR_IS_CONTAINER, "%s", MSG_ALREADY_CONTAINER);
    ByteBuffer colt{};
    const char* message = nullptr;
    if (colt1_encode(data, len, &colt, &message) != 0) {
        std::free(colt.data);
        return codec_failure(err, NARVO_ERROR_CSV, "", message);
    }
    hand_over(&colt, out);
    return succeed(err);
}

int narvo_colt1_decode(const void* colt1, size_t len, int threads, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    if (const int rc = check_threads(threads, err); rc != NARVO_OK) return rc;
    const unsigned char* data = nullptr;
    if (const int rc = check_input(colt1, len, &data, err); rc != NARVO_OK) return rc;
    const char* message = nullptr;
    Colt1Plan plan;
    if (colt1_validate(data, len, &plan, &message) != 0) return codec_failure(err, NARVO_ERROR_COLT1, "", message);
    ByteBuffer csv{};
    if (colt1_rebuild_buffer(&plan, &csv, plan_threads(threads, 0).rebuild) != 0)
        return fail(err, NARVO_ERROR_MEMORY, "%s", MSG_NO_MEMORY);
    hand_over(&csv, out);
    return succeed(err);
}

} // extern "C"
