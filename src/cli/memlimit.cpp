/*
 * Scales the kernel's RAM and swap counts to one total in bytes.
 */
#include "cli/memlimit.h"

#include <sys/sysinfo.h>

uint64_t program_memory_limit() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0 || info.totalram == 0) return UINT64_MAX;
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const uint64_t pages = static_cast<uint64_t>(info.totalram) + static_cast<uint64_t>(info.totalswap);
    // Tested by division, since the product could wrap to a small limit.
    return pages > UINT64_MAX / unit ? UINT64_MAX : pages * unit;
}
