// Fuzz target: the COLT1 encoder on arbitrary bytes. Every field scan
// (byte-wise and each classifier) must give the same text or message, the
// text placed through small slots must be the same text with every byte put
// once, and every accepted input is decoded again and must come back byte
// for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"

namespace {

// What the placed encoder delivered: seen counts the puts of each byte and starts the calls of
// placed_start. Both are plain counters, so the puts must come from one thread at a time.
struct Placed {
    std::vector<unsigned char> text;
    std::vector<unsigned char> seen;
    int starts = 0;
};

int placed_start(void* ctx, uint64_t total) {
    auto* p = static_cast<Placed*>(ctx);
    // A second start would wipe the text gathered so far, so it aborts.
    if (p->starts++ != 0) std::abort();
    p->text.assign(total, 0);
    p->seen.assign(total, 0);
    return 0;
}

int placed_put(void* ctx, uint64_t offset, const unsigned char* data, uint64_t n) {
    auto* p = static_cast<Placed*>(ctx);
    // Comparing n with the room left after offset, once offset is known to be within the text,
    // avoids a sum of offset and n that could wrap around.
    if (p->starts != 1 || n == 0 || offset > p->text.size() || n > p->text.size() - offset) std::abort();
    for (uint64_t i = 0; i < n; ++i) {
        // Catches a byte put twice as it happens; a byte that was not put at all shows as a 0 in
        // the final pass over seen.
        if (p->seen[offset + i]++ != 0) std::abort();
        p->text[offset + i] = data[i];
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteBuffer colt{};
    const char* message = nullptr;
    const int rc = colt1_encode(data, size, &colt, &message);
    ByteBuffer plain{};
    const char* plain_message = nullptr;
    // The encode without a classifier is the reference that each classifier level below is held
    // to, in result code, bytes and message.
    if (colt1_encode_with(data, size, EncodeOptions{.classify = nullptr}, &plain, &plain_message) != rc) std::abort();
    for (int level = 0; level <= 2; ++level) {
        ByteBuffer other{};
        const char* other_message = nullptr;
        const EncodeOptions opts{.classify = csv_classifier(level)};
        if (colt1_encode_with(data, size, opts, &other, &other_message) != rc) std::abort();
        if (other.len != plain.len || (plain.len != 0 && std::memcmp(other.data, plain.data, plain.len) != 0))
            std::abort();
        if (rc != 0 && std::strcmp(other_message, plain_message) != 0) std::abort();
        std::free(other.data);
    }
    Placed placed;
    PlacedSink sink{placed_start, placed_put, &placed, false};
    const char* placed_message = nullptr;
    // Slots of 1 to 40 bytes, chosen by the middle input byte: a value of 100 gives 1 + 100 % 40 =
    // 21. An empty input gives 1 without reading data.
    const uint64_t slot = 1 + (size == 0 ? 0 : data[size / 2] % 40);
    const EncodeOptions opts{.classify = csv_fast_classifier(), .slot_size = slot};
    if (colt1_encode_placed_with(data, size, opts, &sink, &placed_message) != rc) std::abort();
    if (rc != 0) {
        if (std::strcmp(message, MSG_MIXED_ENDINGS) != 0 && std::strcmp(message, MSG_RAW_NEWLINE) != 0) std::abort();
        if (colt.data != nullptr || colt.len != 0) std::abort();
        // A refused input must be refused before the sink is started, hence no call of
        // placed_start.
        if (placed.starts != 0 || std::strcmp(placed_message, message) != 0) std::abort();
        std::free(plain.data);
        return 0;
    }
    if (plain.len != colt.len || std::memcmp(plain.data, colt.data, colt.len) != 0) std::abort();
    if (placed.text.size() != colt.len || (colt.len != 0 && std::memcmp(placed.text.data(), colt.data, colt.len) != 0))
        std::abort();
    for (unsigned char s : placed.seen)
        if (s != 1) std::abort();
    ByteBuffer csv{};
    if (colt1_decode(colt.data, colt.len, &csv, &message) != 0) std::abort();
    if (csv.len != size || (size != 0 && std::memcmp(csv.data, data, size) != 0)) std::abort();
    std::free(colt.data);
    std::free(plain.data);
    std::free(csv.data);
    return 0;
}
