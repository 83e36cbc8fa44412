// The memory limit the program puts on the codecs (XzSettings::memlimit and
// the limits the container and COLT1 calls take): so that a table or a
// container that would need more memory than the machine has is refused
// with "out of memory" before the allocation, instead of the process being
// killed part way.
#pragma once

#include <cstdint>

// The machine's physical memory and swap together, as the kernel tells
// them (sysinfo); UINT64_MAX when it does not. Read afresh on each call.
uint64_t program_memory_limit();
