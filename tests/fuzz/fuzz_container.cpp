// Fuzz target: the container header and the whole decompression path (xz
// stream, sizes, COLT1 decoder) on arbitrary container bytes, in memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "container/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ContainerHeader h{};
    if (parse_container_header(data, size, &h) != 0) return 0;
    // The COLT1 buffer is allocated at the header's transposed size before
    // decoding, and a failed allocation ends the process by design; keep it
    // within what the fuzzer's memory limit allows.
    if (h.transposed_size > (uint64_t{64} << 20)) return 0;
    // The single-call decoder and the threaded one must agree on every
    // input: the same outcome, the same numbers, the same bytes.
    ByteBuffer csv[2] = {};
    int status[2];
    uint64_t decoded[2] = {0, 0}, rebuilt[2] = {0, 0};
    const char* message[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        ContainerHeader got{};
        const XzSettings xz{0, i == 0 ? 1 : 3, {nullptr, nullptr}};
        status[i] = container_decode(data, size, xz, &csv[i], &got, &decoded[i], &rebuilt[i], &message[i]);
        if (status[i] < DECODE_OK || status[i] > DECODE_ORIGINAL_MISMATCH) std::abort();
        if (status[i] == DECODE_OK && csv[i].len != h.original_size) std::abort();
    }
    if (status[0] != status[1]) std::abort();
    if (status[0] == DECODE_TRANSPOSED_MISMATCH && decoded[0] != decoded[1]) std::abort();
    if (status[0] == DECODE_ORIGINAL_MISMATCH && rebuilt[0] != rebuilt[1]) std::abort();
    if (status[0] == DECODE_COLT1 && std::strcmp(message[0], message[1]) != 0) std::abort();
    if (csv[0].len != csv[1].len || (csv[0].len != 0 && std::memcmp(csv[0].data, csv[1].data, csv[0].len) != 0))
        std::abort();
    std::free(csv[0].data);
    std::free(csv[1].data);
    return 0;
}
