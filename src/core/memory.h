// Helpers for the large heap buffers of the program.
#pragma once

#include <cstddef>
#include <cstdint>

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with
// transparent huge pages. Only a hint: the contents are unchanged and any
// refusal is ignored.
void advise_huge_pages(void* p, size_t n);

// malloc for buffers that are about to be filled: from 1 MiB on, the block
// is a whole number of 2 MiB pages, aligned to 2 MiB and advised for huge
// pages. Returns null when the memory cannot be had; release with free().
void* alloc_large(size_t n);

// malloc that ends the process with "out of memory" on failure; a request of
// 0 bytes allocates 1 byte so the result can always be freed.
void* xmalloc(size_t n);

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
