// Fuzz target: the container header and the whole decompression path (xz
// stream, sizes, COLT1 decoder) on arbitrary container bytes, in memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "container/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ContainerHeader h{};
    if (parse_container_header(data, size, &h) != 0) return 0;
    // The COLT1 buffer is allocated at the size the stream's index tells
    // (never above the header's): keep it within what the fuzzer's memory
    // limit allows.
    if (h.transposed_size > (uint64_t{64} << 20)) return 0;
    // The single-call decoder and the threaded one must agree on every
    // input: the same outcome, the same numbers, the same bytes; also where
    // the threads' memory limit holds one block of preset 0 at a time (its
    // 256 KiB dictionary) and refuses blocks with larger ones.
    constexpr int WAYS = 3;
    const XzSettings ways[WAYS] = {{0, 1, {nullptr, nullptr}},
                                   {0, 3, {nullptr, nullptr}},
                                   {0, 3, {nullptr, nullptr}, false, uint64_t{512} << 10}};
    ByteBuffer csv[WAYS] = {};
    int status[WAYS];
    uint64_t decoded[WAYS] = {}, rebuilt[WAYS] = {};
    const char* message[WAYS] = {};
    for (int i = 0; i < WAYS; ++i) {
        ContainerHeader got{};
        status[i] = container_decode(data, size, ways[i], &csv[i], &got, &decoded[i], &rebuilt[i], &message[i]);
        if (status[i] < DECODE_OK || status[i] > DECODE_ORIGINAL_MISMATCH) std::abort();
        if (status[i] == DECODE_OK && csv[i].len != h.original_size) std::abort();
    }
    for (int i = 1; i < WAYS; ++i) {
        if (status[0] != status[i]) std::abort();
        if (status[0] == DECODE_TRANSPOSED_MISMATCH && decoded[0] != decoded[i]) std::abort();
        if (status[0] == DECODE_ORIGINAL_MISMATCH && rebuilt[0] != rebuilt[i]) std::abort();
        if (status[0] == DECODE_COLT1 && std::strcmp(message[0], message[i]) != 0) std::abort();
        if (csv[0].len != csv[i].len || (csv[0].len != 0 && std::memcmp(csv[0].data, csv[i].data, csv[0].len) != 0))
            std::abort();
    }
    for (ByteBuffer& b : csv) std::free(b.data);
    return 0;
}
