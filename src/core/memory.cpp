#include "core/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "cli/fatal.h"

namespace {

// An address or size rounded down, or up, to a whole number of huge pages
// (up wraps to 0 within a page of the top).
uintptr_t page_floor(uintptr_t a) {
    return reinterpret_cast<uintptr_t>(huge_page_floor(reinterpret_cast<const void*>(a)));
}
uintptr_t page_ceil(uintptr_t a) { return page_floor(a + (HUGE_PAGE - 1)); }

// madvise(advice) on the whole huge pages inside [p, p + n), if there are any.
void advise_whole_pages(void* p, size_t n, int advice) {
    const uintptr_t start = page_ceil(reinterpret_cast<uintptr_t>(p));
    const uintptr_t end = page_floor(reinterpret_cast<uintptr_t>(p) + n);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, advice);
}

} // namespace

void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    advise_whole_pages(p, n, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void release_pages(void* p, size_t n) { advise_whole_pages(p, n, MADV_DONTNEED); }

void* alloc_large(size_t n) {
    if (n < HUGE_PAGE / 2) return std::malloc(n == 0 ? 1 : n);
    // Whole, aligned huge pages: each first touch then costs one fault per
    // 2 MiB instead of one per 4 KiB, which dominates the time of touching
    // fresh memory. Such a block is released with free() like any other.
    const size_t rounded = page_ceil(n);
    if (rounded < n) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, HUGE_PAGE, rounded) != 0) return nullptr;
    advise_huge_pages(p, rounded);
    return p;
}

void* xmalloc(size_t n) {
    void* p = alloc_large(n);
    if (p == nullptr) fail_fatal("out of memory");
    return p;
}
