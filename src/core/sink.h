// Where a codec that writes its result in pieces puts its bytes.
#pragma once

#include <cstdint>

// A window of `cap` bytes at `buf` that the codec fills from the start; when
// the next piece does not fit, and once at the end, it hands the filled part
// (and pieces larger than the window, directly) to `flush` and starts the
// window again. A null `flush` means the window holds the whole result (its
// exact length and the slack the codec asks for) and is never flushed.
// `flush` returns 0 to go on; any other value stops the codec, which then
// returns that value.
struct ByteSink {
    unsigned char* buf;
    uint64_t cap;
    int (*flush)(void* ctx, const unsigned char* data, uint64_t n);
    void* ctx;
};
