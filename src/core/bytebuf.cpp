#include "core/bytebuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cli/fatal.h"
#include "core/memory.h"

uint64_t bytebuf_grown_capacity(uint64_t cap, uint64_t need) {
    if (cap == 0) {
        if (need <= 4096) return 4096;
        cap = 4096; // the doubling below starts from 8192
    }
    do {
        if (cap > UINT64_MAX / 2) fail_fatal("out of memory");
        cap *= 2;
    } while (cap < need);
    return cap;
}

void bytebuf_grow(ByteBuffer* b, uint64_t need) {
    uint64_t cap = bytebuf_grown_capacity(b->cap, need);
    if (cap > SIZE_MAX) fail_fatal("out of memory");
    // The first storage of a large buffer is laid out in huge pages; later
    // growths keep the contents with realloc and advise the grown range.
    void* p;
    if (b->data == nullptr) {
        p = alloc_large(static_cast<size_t>(cap));
    } else {
        p = std::realloc(b->data, static_cast<size_t>(cap));
        if (p != nullptr) advise_huge_pages(p, static_cast<size_t>(cap));
    }
    if (p == nullptr) fail_fatal("out of memory");
    b->data = static_cast<unsigned char*>(p);
    b->cap = cap;
}

void bytebuf_format(ByteBuffer* b, const char* fmt, ...) {
    char scratch[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0) fail_fatal("format error");
    if (n > 255) fail_fatal("internal: formatted header too long");
    bytebuf_append(b, scratch, static_cast<uint64_t>(n));
}
