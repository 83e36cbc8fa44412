#include "core/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

// Calls of alloc_large and realloc_large to go until the one that fails; 0
// when none is to fail. Only the test builds' memory_fail_after_for_tests
// (core/memory_seam.cpp) ever sets it.
std::atomic<long> memory_fail_countdown{0};

namespace {

// Whether this allocation is the one a test asked to fail. One relaxed load
// when no failure is set, so the allocations cost nothing more.
bool fail_this_allocation() {
    long n = memory_fail_countdown.load(std::memory_order_relaxed);
    while (n > 0) {
        if (memory_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
    }
    return false;
}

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
    if (fail_this_allocation()) return nullptr;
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

void* realloc_large(void* p, size_t n) {
    if (fail_this_allocation()) return nullptr;
    void* q = std::realloc(p, n == 0 ? 1 : n);
    if (q != nullptr) advise_huge_pages(q, n);
    return q;
}

bool room_reserve(Room* room, uint64_t need) {
    if (need <= room->cap && room->data != nullptr) return true;
    std::free(room->data);
    *room = Room{};
    if (need > SIZE_MAX) return false;
    room->data = static_cast<unsigned char*>(alloc_large(static_cast<size_t>(need)));
    if (room->data == nullptr) return false;
    room->cap = need;
    return true;
}
