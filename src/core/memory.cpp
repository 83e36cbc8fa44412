#include "core/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "core/fatal.h"

void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE = 2u << 20;
    if (n < 2 * HUGE) return;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGE - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void* xmalloc(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) fail_fatal("out of memory");
    advise_huge_pages(p, n);
    return p;
}
