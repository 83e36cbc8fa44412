// Helpers for the large heap buffers of the codecs, and the one place their
// allocations go through.
#pragma once

#include <cstddef>
#include <cstdint>

// What every codec says when an allocation fails: one object in the whole
// program, so a message can be compared with it by address.
inline constexpr char MSG_NO_MEMORY[] = "out of memory";

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with
// transparent huge pages. Only a hint: the contents are unchanged and any
// refusal is ignored.
void advise_huge_pages(void* p, size_t n);

// malloc for buffers that are about to be filled: from 1 MiB on, the block
// is a whole number of 2 MiB pages, aligned to 2 MiB and advised for huge
// pages; a request of 0 bytes allocates 1 byte. Returns null when the memory
// cannot be had; release with free().
void* alloc_large(size_t n);

// realloc for growing a block of alloc_large or realloc_large (or null, for
// a first block from malloc) to `n` bytes, its contents kept and the block
// advised for huge pages. Returns null, with `p` untouched and still owned
// by the caller, when the memory cannot be had.
void* realloc_large(void* p, size_t n);

// A reusable heap buffer of `cap` bytes (alloc_large's), for work that
// fills one buffer after another of similar sizes: the pages are faulted in
// once. The all-zero record holds nothing; release `data` with free().
struct Room {
    unsigned char* data = nullptr;
    uint64_t cap = 0;
};

// Makes `room` hold at least `need` bytes: kept when it does, else given a
// new block of exactly `need` (the old contents are not kept). Returns
// false, with the room empty, when the memory cannot be had.
bool room_reserve(Room* room, uint64_t need);

// Tests only (core/memory_seam.cpp, linked into the test programs alone):
// makes the n-th call of alloc_large or realloc_large from now
// return null as if the memory had run out (n of 0: none), on whichever
// thread it comes; once it has, allocations succeed again. Returns how many
// calls were still to go before the previous setting's failure (0 when it
// has happened or none was set). Safe to call from any thread.
long memory_fail_after_for_tests(long n);

// Hands the whole 2 MiB pages inside [p, p + n) back to the system
// (MADV_DONTNEED): pages of a heap buffer read as zeros afterwards, those of
// a private file mapping fault back in from the file. For buffers whose
// front is no longer needed while the rest still is.
void release_pages(void* p, size_t n);

// The size of a huge page, and the start of the one that holds `p`.
inline constexpr size_t HUGE_PAGE = size_t{2} << 20;
inline const void* huge_page_floor(const void* p) {
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{HUGE_PAGE} - 1));
}
