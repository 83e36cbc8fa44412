// Preloaded into narvo by the system tests: the machine seems to have
// 512 MiB of physical memory, wherever the count of its pages is asked for
// through sysconf (as liblzma's lzma_physmem does), so that the thread
// policy's memory rule leaves the threaded encoder a single thread at the
// higher presets. Every other sysconf answer is the system's own, from the
// C library's __sysconf: asking dlsym for the next sysconf would allocate,
// which a sanitizer runtime that is not yet set up (ThreadSanitizer's) does
// not survive.
//
// With SMALL_MEMORY_TOTAL set (a number of bytes) sysinfo also tells that
// much physical memory and no swap, so that the program's memory limit
// (cli/memlimit.h) is that many bytes; every other field is the kernel's.
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>

extern "C" long __sysconf(int name);

namespace {

constexpr long FAKE_MEMORY = 512L << 20;

} // namespace

extern "C" long sysconf(int name) {
    if (name == _SC_PHYS_PAGES) {
        const long page = __sysconf(_SC_PAGESIZE);
        return page > 0 ? FAKE_MEMORY / page : -1;
    }
    return __sysconf(name);
}

extern "C" int sysinfo(struct sysinfo* info) {
    const long rc = syscall(SYS_sysinfo, info);
    const char* total = std::getenv("SMALL_MEMORY_TOTAL");
    if (rc != 0 || total == nullptr) return static_cast<int>(rc);
    info->totalram = std::strtoul(total, nullptr, 10);
    info->totalswap = 0;
    info->mem_unit = 1;
    return 0;
}
