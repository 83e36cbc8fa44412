// Fuzz target: the COLT1 encoder on arbitrary bytes; every accepted input is
// decoded again and must come back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteBuffer colt{};
    const char* message = nullptr;
    if (colt1_encode(data, size, &colt, &message) != 0) {
        if (std::strcmp(message, MSG_MIXED_ENDINGS) != 0 && std::strcmp(message, MSG_RAW_NEWLINE) != 0) std::abort();
        if (colt.data != nullptr || colt.len != 0) std::abort();
        return 0;
    }
    ByteBuffer csv{};
    if (colt1_decode(colt.data, colt.len, &csv, &message) != 0) std::abort();
    if (csv.len != size || (size != 0 && std::memcmp(csv.data, data, size) != 0)) std::abort();
    std::free(colt.data);
    std::free(csv.data);
    return 0;
}
