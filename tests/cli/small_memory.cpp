// Preloaded into narvo by the system tests: the machine seems to have
// 512 MiB of physical memory, wherever the count of its pages is asked for
// through sysconf (as liblzma's lzma_physmem does), so that the thread
// policy's memory rule leaves the threaded encoder a single thread at the
// higher presets. Every other sysconf answer is the system's own.
#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr long FAKE_MEMORY = 512L << 20;

using SysconfFn = long (*)(int);

} // namespace

extern "C" long sysconf(int name) {
    static const auto real = reinterpret_cast<SysconfFn>(dlsym(RTLD_NEXT, "sysconf"));
    if (name == _SC_PHYS_PAGES) {
        const long page = real(_SC_PAGESIZE);
        return page > 0 ? FAKE_MEMORY / page : -1;
    }
    return real(name);
}
