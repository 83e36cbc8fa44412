// Growable byte array in which every output of the program is built.
#pragma once

#include <cstdint>
#include <cstring>

struct ByteBuffer {
    unsigned char* data; // heap storage from realloc; null until the first growth
    uint64_t len;        // bytes in use
    uint64_t cap;        // bytes allocated: 0, or 4096 times a power of two
};

// Capacity that bytebuf_append grows to when `need` bytes must fit into a
// buffer of capacity `cap`: 4096 for a first small append, otherwise the
// smallest doubling (of 8192 for a first append) that holds `need`.
uint64_t bytebuf_grown_capacity(uint64_t cap, uint64_t need);

// Grows `b` with one realloc so that at least `need` bytes fit. Ends the
// process with "out of memory" when the storage cannot be had.
void bytebuf_grow(ByteBuffer* b, uint64_t need);

// Appends n bytes from `src` (which may be null when n is 0). Never fails:
// running out of memory ends the process.
inline void bytebuf_append(ByteBuffer* b, const void* src, uint64_t n) {
    uint64_t need = b->len + n;
    if (need > b->cap) bytebuf_grow(b, need);
    if (n != 0) std::memcpy(b->data + b->len, src, n);
    b->len = need;
}

// Makes room for `extra` more bytes with the one growth that appending them
// would make, so a codec that knows its exact output size allocates (and
// first touches) the output once instead of through a series of doublings.
inline void bytebuf_reserve(ByteBuffer* b, uint64_t extra) {
    if (b->len + extra > b->cap) bytebuf_grow(b, b->len + extra);
}

// Appends printf-style text of at most 255 bytes, without a terminator.
// Longer text ends the process with "internal: formatted header too long",
// a formatting error with "format error".
void bytebuf_format(ByteBuffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
