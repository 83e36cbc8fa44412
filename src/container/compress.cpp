// The c and d commands: CSV -> COLT1 -> one .xz stream behind the container
// header, and back.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "colt1/colt1.h"
#include "container/container.h"
#include "core/fatal.h"
#include "core/fileio.h"
#include "core/memory.h"

int container_decode(const unsigned char* data, uint64_t len, ByteBuffer* csv, ContainerHeader* header,
                     uint64_t* decoded, const char** message) {
    if (parse_container_header(data, len, header) != 0) return DECODE_BAD_HEADER;
    const uint64_t tsize = header->transposed_size;
    if (tsize > SIZE_MAX) fail_fatal("out of memory");
    auto* colt = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(tsize)));

    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    const size_t payload = static_cast<size_t>(len - CONTAINER_HEADER_SIZE);
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data + CONTAINER_HEADER_SIZE, &in_pos, payload,
                                             colt, &out_pos, static_cast<size_t>(tsize));
    int status = DECODE_OK;
    if (ret != LZMA_OK || in_pos != payload) {
        status = DECODE_XZ_CORRUPT;
    } else if (out_pos != tsize) {
        *decoded = out_pos;
        status = DECODE_TRANSPOSED_MISMATCH;
    } else if (colt1_decode(colt, tsize, csv, message) != 0) {
        status = DECODE_COLT1;
    } else if (csv->len != header->original_size) {
        status = DECODE_ORIGINAL_MISMATCH;
    }
    std::free(colt);
    return status;
}

int run_compress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    const char* out_path = opts.paths[1];
    uint64_t n = 0;
    unsigned char* csv = load_file(in_path, &n);

    ByteBuffer colt{};
    const char* message = nullptr;
    if (colt1_encode(csv, n, &colt, &message) != 0) {
        std::free(csv);
        fail_fatal("%s: %s", in_path, message);
    }
    const uint64_t t = colt.len;

    const size_t bound = lzma_stream_buffer_bound(static_cast<size_t>(t));
    auto* xz = static_cast<unsigned char*>(xmalloc(bound));
    size_t xz_len = 0;
    uint32_t preset = static_cast<uint32_t>(opts.preset) | (opts.extreme ? LZMA_PRESET_EXTREME : 0u);
    lzma_ret ret = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, colt.data, static_cast<size_t>(t), xz,
                                           &xz_len, bound);
    if (ret != LZMA_OK) {
        std::free(csv);
        std::free(colt.data);
        std::free(xz);
        fail_fatal("%s: xz compression failed", in_path);
    }

    ContainerHeader h{n, t, static_cast<uint8_t>(opts.preset), static_cast<uint8_t>(opts.extreme ? 1 : 0)};
    unsigned char head[CONTAINER_HEADER_SIZE];
    write_container_header(h, head);
    ByteBuffer image{};
    bytebuf_append(&image, head, CONTAINER_HEADER_SIZE);
    bytebuf_append(&image, xz, xz_len);

    save_file(out_path, image.data, image.len, opts.force);
    if (opts.verbose) {
        double ratio = n == 0 ? 0.0 : static_cast<double>(image.len) / static_cast<double>(n);
        std::printf("%s -> %s: %zu -> %zu bytes (ratio %.4f, preset %d%s)\n", in_path, out_path,
                    static_cast<size_t>(n), static_cast<size_t>(image.len), ratio, opts.preset,
                    opts.extreme ? "e" : "");
    }
    std::free(csv);
    std::free(colt.data);
    std::free(xz);
    std::free(image.data);
    return 0;
}

int run_decompress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    uint64_t m = 0;
    unsigned char* data = load_file(in_path, &m);
    ByteBuffer csv{};
    ContainerHeader h{};
    uint64_t decoded = 0;
    const char* message = nullptr;
    int status = container_decode(data, m, &csv, &h, &decoded, &message);
    if (status != DECODE_OK) {
        std::free(data);
        std::free(csv.data);
        switch (status) {
        case DECODE_BAD_HEADER: fail_fatal("%s: not an NARVO file (bad magic/header)", in_path);
        case DECODE_XZ_CORRUPT: fail_fatal("%s: xz stream corrupt or truncated", in_path);
        case DECODE_TRANSPOSED_MISMATCH:
            fail_fatal("%s: transposed size mismatch (header says %llu, got %zu)", in_path,
                       static_cast<unsigned long long>(h.transposed_size), static_cast<size_t>(decoded));
        case DECODE_COLT1: fail_fatal("%s: COLT1 decode failed: %s", in_path, message);
        default:
            fail_fatal("%s: output size mismatch (header says %llu, got %zu)", in_path,
                       static_cast<unsigned long long>(h.original_size), static_cast<size_t>(csv.len));
        }
    }
    save_file(opts.paths[1], csv.data, csv.len, opts.force);
    if (opts.verbose) {
        std::printf("%s -> %s: %zu -> %zu bytes\n", in_path, opts.paths[1], static_cast<size_t>(m),
                    static_cast<size_t>(csv.len));
    }
    std::free(data);
    std::free(csv.data);
    return 0;
}
