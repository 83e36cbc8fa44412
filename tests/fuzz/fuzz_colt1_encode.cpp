// Fuzz target: the COLT1 encoder on arbitrary bytes. Every field scan
// (byte-wise and each classifier) must give the same text or message, and
// every accepted input is decoded again and must come back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteBuffer colt{};
    const char* message = nullptr;
    const int rc = colt1_encode(data, size, &colt, &message);
    ByteBuffer plain{};
    const char* plain_message = nullptr;
    if (colt1_encode_with(data, size, nullptr, &plain, &plain_message) != rc) std::abort();
    for (int level = 0; level <= 2; ++level) {
        ByteBuffer other{};
        const char* other_message = nullptr;
        if (colt1_encode_with(data, size, csv_classifier(level), &other, &other_message) != rc) std::abort();
        if (other.len != plain.len || (plain.len != 0 && std::memcmp(other.data, plain.data, plain.len) != 0))
            std::abort();
        if (rc != 0 && std::strcmp(other_message, plain_message) != 0) std::abort();
        std::free(other.data);
    }
    if (rc != 0) {
        if (std::strcmp(message, MSG_MIXED_ENDINGS) != 0 && std::strcmp(message, MSG_RAW_NEWLINE) != 0) std::abort();
        if (colt.data != nullptr || colt.len != 0) std::abort();
        std::free(plain.data);
        return 0;
    }
    if (plain.len != colt.len || std::memcmp(plain.data, colt.data, colt.len) != 0) std::abort();
    ByteBuffer csv{};
    if (colt1_decode(colt.data, colt.len, &csv, &message) != 0) std::abort();
    if (csv.len != size || (size != 0 && std::memcmp(csv.data, data, size) != 0)) std::abort();
    std::free(colt.data);
    std::free(plain.data);
    std::free(csv.data);
    return 0;
}
