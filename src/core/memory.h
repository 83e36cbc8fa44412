// Helpers for the large heap buffers of the program.
#pragma once

#include <cstddef>

// Asks the kernel to back the whole pages of [p, p + n) with transparent huge
// pages when the range is large enough to profit. Only a hint: the contents
// are unchanged and any refusal is ignored.
void advise_huge_pages(void* p, size_t n);

// malloc that ends the process with "out of memory" on failure; a request of
// 0 bytes allocates 1 byte so the result can always be freed.
void* xmalloc(size_t n);
