// Fuzz target: the COLT1 decoder on arbitrary bytes. Every result must be a
// decode or a "COLT1: " rejection that leaves the output buffer untouched;
// the sanitizers catch any read outside the text, and libFuzzer's RSS limit
// any allocation out of proportion to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A header may legitimately stand for gigabytes of CSV in a few bytes
    // (a zero-length column blob is any number of empty fields), so texts
    // whose header announces a very large table are left to the unit tests.
    if (header_table_size(data, size) > (uint64_t{1} << 22)) return 0;
    ByteBuffer out{};
    const char* message = nullptr;
    int rc = colt1_decode(data, size, &out, &message);
    if (rc != 0) {
        if (rc != -1 || message == nullptr || std::strncmp(message, "COLT1: ", 7) != 0) std::abort();
        if (out.data != nullptr || out.len != 0) std::abort();
    }
    std::free(out.data);
    return 0;
}
