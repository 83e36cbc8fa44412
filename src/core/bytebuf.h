// Growable byte array in which every output of the codecs is built.
#pragma once

#include <cstdint>
#include <cstring>

struct ByteBuffer {
    unsigned char* data; // heap storage (core/memory.h); null until the first growth
    uint64_t len;        // bytes in use
    uint64_t cap;        // bytes allocated: 0, or 4096 times a power of two
};

// Capacity that bytebuf_append grows to when `need` bytes must fit into a
// buffer of capacity `cap`: 4096 for a first small append, otherwise the
// smallest doubling (of 8192 for a first append) that holds `need`; 0 when
// no such capacity fits in 64 bits.
uint64_t bytebuf_grown_capacity(uint64_t cap, uint64_t need);

// Grows `b` with one allocation so that at least `need` bytes fit. Returns
// 0, or -1 ("out of memory") with `b` unchanged when the storage cannot be
// had.
[[nodiscard]] int bytebuf_grow(ByteBuffer* b, uint64_t need);

// Appends n bytes from `src` (which may be null when n is 0). Returns 0, or
// -1 ("out of memory") with `b` unchanged.
[[nodiscard]] inline int bytebuf_append(ByteBuffer* b, const void* src, uint64_t n) {
    uint64_t need = b->len + n;
    if (need > b->cap && bytebuf_grow(b, need) != 0) return -1;
    if (n != 0) std::memcpy(b->data + b->len, src, n);
    b->len = need;
    return 0;
}

// Makes room for `extra` more bytes with the one growth that appending them
// would make, so a codec that knows its exact output size allocates (and
// first touches) the output once instead of through a series of doublings.
// Returns 0, or -1 ("out of memory") with `b` unchanged.
[[nodiscard]] inline int bytebuf_reserve(ByteBuffer* b, uint64_t extra) {
    if (b->len + extra > b->cap) return bytebuf_grow(b, b->len + extra);
    return 0;
}

// Appends printf-style text of at most 255 bytes, without a terminator.
// Returns 0, or -1 with `b` unchanged when the storage cannot be had ("out
// of memory"), the formatter fails or the text is longer (both mistakes of
// the caller's format).
[[nodiscard]] int bytebuf_format(ByteBuffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
