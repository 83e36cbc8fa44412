// The c and d commands: CSV -> COLT1 -> one .xz stream behind the container
// header, and back.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "colt1/colt1.h"
#include "container/container.h"
#include "container/xz.h"
#include "container/xz_tuning.h"
#include "core/fatal.h"
#include "core/fileio.h"
#include "core/growarray.h"
#include "core/memory.h"

int container_unpack(const unsigned char* data, uint64_t len, const XzSettings& xz, ContainerHeader* header,
                     unsigned char** colt, uint64_t* decoded) {
    *colt = nullptr;
    if (parse_container_header(data, len, header) != 0) return DECODE_BAD_HEADER;
    const uint64_t tsize = header->transposed_size;
    if (tsize > SIZE_MAX) fail_fatal("out of memory");
    auto* text = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(tsize)));
    size_t in_used = 0;
    size_t out_len = 0;
    const size_t payload = static_cast<size_t>(len - CONTAINER_HEADER_SIZE);
    int status = DECODE_OK;
    if (xz_decompress(data + CONTAINER_HEADER_SIZE, payload, &in_used, text, static_cast<size_t>(tsize), &out_len,
                      xz) != 0 ||
        in_used != payload) {
        status = DECODE_XZ_CORRUPT;
    } else if (out_len != tsize) {
        *decoded = out_len;
        status = DECODE_TRANSPOSED_MISMATCH;
    }
    if (status != DECODE_OK) {
        std::free(text);
        return status;
    }
    *colt = text;
    return DECODE_OK;
}

int container_check(const unsigned char* colt, const ContainerHeader& header, Colt1Plan* plan,
                    const char** message) {
    if (colt1_validate(colt, header.transposed_size, plan, message) != 0) return DECODE_COLT1;
    if (plan->csv_len != header.original_size) return DECODE_ORIGINAL_MISMATCH;
    return DECODE_OK;
}

int container_decode(const unsigned char* data, uint64_t len, const XzSettings& xz, ByteBuffer* csv,
                     ContainerHeader* header, uint64_t* decoded, uint64_t* rebuilt, const char** message) {
    unsigned char* colt = nullptr;
    int status = container_unpack(data, len, xz, header, &colt, decoded);
    if (status != DECODE_OK) return status;
    {
        Colt1Plan plan;
        status = container_check(colt, *header, &plan, message);
        *rebuilt = plan.csv_len;
        if (status == DECODE_OK) colt1_rebuild_buffer(&plan, csv, xz.threads);
    }
    std::free(colt);
    return status;
}

namespace {

// Where the threaded encoder ends its blocks in a COLT1 text whose sections
// start at `starts`.
size_t block_cuts(const ByteBuffer& colt, uint32_t preset, const GrowArray<uint64_t>& starts,
                  GrowArray<uint64_t>* cuts) {
    // Every section start and every piece of a long section may be a cut.
    cuts->reserve(starts.size + colt.len / (xz_block_max(preset) / 4) + 2);
    return xz_block_cuts(preset, starts.data, starts.size, colt.len, cuts->data, cuts->cap);
}

XzSettings xz_settings(const CommandOptions& opts, uint32_t preset) {
    return XzSettings{preset, 1, XzProgress{opts.progress.update, nullptr}};
}

void progress_begin(const CommandOptions& opts, uint64_t total) {
    if (opts.progress.begin != nullptr) opts.progress.begin(opts.paths[0], total);
}

void progress_end(const CommandOptions& opts) {
    if (opts.progress.end != nullptr) opts.progress.end();
}

// Scales the encoder's progress through the COLT1 text to the CSV's size,
// which is what the meter shows.
struct ScaledProgress {
    void (*update)(void* ctx, uint64_t done);
    uint64_t num, den;
};

void scaled_update(void* ctx, uint64_t done) {
    auto* s = static_cast<ScaledProgress*>(ctx);
    s->update(nullptr, s->den == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(done) * s->num / s->den));
}

} // namespace

int run_compress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    const char* out_path = opts.paths[1];
    InputBytes csv = load_input(in_path);
    const uint64_t n = csv.len;

    ByteBuffer colt{};
    const char* message = nullptr;
    if (colt1_encode_releasing(csv.data, n, &colt, &message) != 0) {
        release_input(&csv);
        fail_fatal("%s: %s", in_path, message);
    }
    // From here on the COLT1 text is all that is needed.
    release_input(&csv);
    const uint64_t t = colt.len;

    const uint32_t preset = static_cast<uint32_t>(opts.preset) | (opts.extreme ? LZMA_PRESET_EXTREME : 0u);
    XzSettings xz = xz_settings(opts, preset);
    ScaledProgress scaled{opts.progress.update, n, t};
    if (xz.progress.fn != nullptr) xz.progress = XzProgress{scaled_update, &scaled};
    GrowArray<uint64_t> cuts{64};
    GrowArray<uint8_t> tuning{64};
    size_t ncuts = 0;
    if (opts.stages.encoder > 1) {
        GrowArray<uint64_t> starts{256};
        colt1_section_starts(colt.data, colt.len, &starts);
        ncuts = block_cuts(colt, preset, starts, &cuts);
        // A text shorter than the smallest block is one block, made as
        // without threads.
        if (ncuts > 0) {
            xz.threads = opts.stages.encoder;
            xz.release_input = true;
            tuning.reserve(ncuts + 1);
            xz_tune_blocks(preset, colt.data, t, starts.data, starts.size, cuts.data, ncuts, opts.stages.trials,
                           tuning.data);
        }
    }

    // The stream is made straight behind room for the header, so the
    // container is written from this one buffer.
    const size_t bound = xz_compress_bound(t, xz.threads > 1 ? ncuts + 1 : 1);
    if (bound > SIZE_MAX - CONTAINER_HEADER_SIZE) fail_fatal("out of memory");
    auto* image = static_cast<unsigned char*>(xmalloc(CONTAINER_HEADER_SIZE + bound));
    size_t xz_len = 0;
    progress_begin(opts, n);
    int rc = xz_compress(colt.data, t, cuts.data, ncuts, ncuts > 0 ? tuning.data : nullptr,
                         image + CONTAINER_HEADER_SIZE, bound, &xz_len, xz);
    progress_end(opts);
    std::free(colt.data);
    if (rc != 0) {
        std::free(image);
        fail_fatal("%s: xz compression failed", in_path);
    }

    ContainerHeader h{n, t, static_cast<uint8_t>(opts.preset), static_cast<uint8_t>(opts.extreme ? 1 : 0)};
    write_container_header(h, image);
    const uint64_t image_len = CONTAINER_HEADER_SIZE + xz_len;
    save_file(out_path, image, image_len, opts.force);
    if (opts.verbose) {
        double ratio = n == 0 ? 0.0 : static_cast<double>(image_len) / static_cast<double>(n);
        std::printf("%s -> %s: %zu -> %zu bytes (ratio %.4f, preset %d%s)\n", in_path, out_path,
                    static_cast<size_t>(n), static_cast<size_t>(image_len), ratio, opts.preset,
                    opts.extreme ? "e" : "");
    }
    std::free(image);
    return 0;
}

int run_decompress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    InputBytes in = load_input(in_path);
    const unsigned char* data = in.data;
    const uint64_t m = in.len;
    XzSettings xz = xz_settings(opts, 0);
    xz.threads = opts.stages.decoder;
    xz.decoder_memory = opts.stages.decoder_memory;
    ContainerHeader h{};
    uint64_t decoded = 0;
    unsigned char* colt = nullptr;
    progress_begin(opts, m);
    int status = container_unpack(data, m, xz, &h, &colt, &decoded);
    progress_end(opts);
    // The container bytes are not needed once the COLT1 text is out.
    release_input(&in);
    const char* message = nullptr;
    Colt1Plan plan;
    if (status == DECODE_OK) status = container_check(colt, h, &plan, &message);
    switch (status) {
    case DECODE_OK: break;
    case DECODE_BAD_HEADER: fail_fatal("%s: not an NARVO file (bad magic/header)", in_path);
    case DECODE_XZ_CORRUPT: fail_fatal("%s: xz stream corrupt or truncated", in_path);
    case DECODE_TRANSPOSED_MISMATCH:
        fail_fatal("%s: transposed size mismatch (header says %llu, got %zu)", in_path,
                   static_cast<unsigned long long>(h.transposed_size), static_cast<size_t>(decoded));
    case DECODE_COLT1: fail_fatal("%s: COLT1 decode failed: %s", in_path, message);
    default:
        fail_fatal("%s: output size mismatch (header says %llu, got %zu)", in_path,
                   static_cast<unsigned long long>(h.original_size), static_cast<size_t>(plan.csv_len));
    }
    // Every check has passed and the exact length is known: the CSV goes to
    // the output in pieces as it is rebuilt.
    save_rebuilt(&plan, opts.paths[1], opts.force, opts.stages.rebuild);
    if (opts.verbose) {
        std::printf("%s -> %s: %zu -> %zu bytes\n", in_path, opts.paths[1], static_cast<size_t>(m),
                    static_cast<size_t>(plan.csv_len));
    }
    std::free(colt);
    return 0;
}
