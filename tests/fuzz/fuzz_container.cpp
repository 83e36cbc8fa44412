// Fuzz target: the container header and the whole decompression path (xz
// stream, sizes, COLT1 decoder) on arbitrary container bytes, in memory.
#include <cstdint>
#include <cstdlib>

#include "container/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ContainerHeader h{};
    if (parse_container_header(data, size, &h) != 0) return 0;
    // The COLT1 buffer is allocated at the header's transposed size before
    // decoding, and a failed allocation ends the process by design; keep it
    // within what the fuzzer's memory limit allows.
    if (h.transposed_size > (uint64_t{64} << 20)) return 0;
    ByteBuffer csv{};
    ContainerHeader got{};
    uint64_t decoded = 0;
    const char* message = nullptr;
    int status = container_decode(data, size, &csv, &got, &decoded, &message);
    if (status < DECODE_OK || status > DECODE_ORIGINAL_MISMATCH) std::abort();
    if (status == DECODE_OK && csv.len != h.original_size) std::abort();
    std::free(csv.data);
    return 0;
}
