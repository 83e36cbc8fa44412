#include "core/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "core/fatal.h"

namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;

} // namespace

void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGE_PAGE - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void release_pages(void* p, size_t n) {
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGE_PAGE - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void* alloc_large(size_t n) {
    if (n < HUGE_PAGE / 2) return std::malloc(n == 0 ? 1 : n);
    // Whole, aligned huge pages: each first touch then costs one fault per
    // 2 MiB instead of one per 4 KiB, which dominates the time of touching
    // fresh memory. Such a block is released with free() like any other.
    size_t rounded = (n + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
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
