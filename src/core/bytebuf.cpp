#include "core/bytebuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/memory.h"

uint64_t bytebuf_grown_capacity(uint64_t cap, uint64_t need) {
    if (cap == 0) {
        if (need <= 4096) return 4096;
        cap = 4096; // the doubling below starts from 8192
    }
    do {
        if (cap > UINT64_MAX / 2) return 0;
        cap *= 2;
    } while (cap < need);
    return cap;
}

int bytebuf_grow(ByteBuffer* b, uint64_t need) {
    uint64_t cap = bytebuf_grown_capacity(b->cap, need);
    if (cap == 0 || cap > SIZE_MAX) return -1;
    // The first storage of a large buffer is laid out in huge pages; later
    // growths keep the contents and advise the grown range.
    void* p = b->data == nullptr ? alloc_large(static_cast<size_t>(cap))
                                 : realloc_large(b->data, static_cast<size_t>(cap));
    if (p == nullptr) return -1;
    b->data = static_cast<unsigned char*>(p);
    b->cap = cap;
    return 0;
}

int bytebuf_format(ByteBuffer* b, const char* fmt, ...) {
    char scratch[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0 || n > 255) return -1;
    return bytebuf_append(b, scratch, static_cast<uint64_t>(n));
}
