// Fuzz target: the stream the progress meter's encoder makes in pieces must
// be the single-call encoder's stream, byte for byte, on every input, and
// with too little room both must fail alike.
//
// The first byte chooses the preset (low bits modulo 7, the top bit the
// extreme variant), the second the room: 0 the worst-case bound, otherwise
// the single-call stream's length plus or minus a few bytes. The rest is the
// data.
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "container/xz_pieces.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (size_t{1} << 20)) return 0;
    const uint32_t preset = (data[0] & 0x7f) % 7 | ((data[0] & 0x80) != 0 ? LZMA_PRESET_EXTREME : 0u);
    const unsigned char* in = data + 2;
    const size_t len = size - 2;
    const size_t bound = lzma_stream_buffer_bound(len);
    auto* want = static_cast<unsigned char*>(std::malloc(bound));
    auto* got = static_cast<unsigned char*>(std::malloc(bound));
    size_t want_len = 0;
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, in, len, want, &want_len, bound) != LZMA_OK)
        std::abort();
    size_t cap = bound;
    if (data[1] != 0) {
        cap = want_len + data[1] % 8 - 4;
        want_len = 0;
        if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, in, len, want, &want_len, cap) != LZMA_OK)
            want_len = 0;
    }
    uint64_t last = 0;
    size_t got_len = 0;
    const int rc = xz_compress_pieces(in, len, got, cap, &got_len, preset, {fuzz_rising_progress, &last});
    if (rc != (want_len != 0 ? 0 : -1) || got_len != want_len || std::memcmp(got, want, want_len) != 0) std::abort();
    if (last > len) std::abort();
    std::free(want);
    std::free(got);
    return 0;
}
