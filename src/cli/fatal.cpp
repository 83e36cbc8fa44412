#include "cli/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/interrupt.h"
#include "file/write_all.h"
#include "core/memory.h"

namespace {

void (*fatal_hook)() = nullptr;

} // namespace

void fatal_set_hook(void (*hook)()) { fatal_hook = hook; }

void fail_fatal(const char* fmt, ...) {
    if (fatal_hook != nullptr) fatal_hook();
    // An incomplete output that carries a name goes before the report.
    interrupt_remove_guarded();
    // The whole line is made first and written at once, so that the lines of
    // processes sharing standard error do not interleave.
    constexpr char PREFIX[] = "narvo: ";
    constexpr size_t P = sizeof PREFIX - 1;
    char local[1024];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int body = std::vsnprintf(local + P, sizeof local - P, fmt, ap);
    va_end(ap);
    if (body < 0) body = 0;
    char* line = local;
    size_t total = P + static_cast<size_t>(body) + 1;
    if (total > sizeof local) {
        line = static_cast<char*>(std::malloc(total));
        if (line != nullptr)
            std::vsnprintf(line + P, total - P, fmt, again);
        else {
            // No room for the long form: the message cut to what fits.
            line = local;
            total = sizeof local;
        }
    }
    va_end(again);
    std::memcpy(line, PREFIX, P);
    line[total - 1] = '\n';
    (void)write_all(STDERR_FILENO, line, total, -1);
    std::exit(1);
}

void finish_stdout() {
    errno = 0;
    bool failed = std::fflush(stdout) != 0;
    int err = errno;
    if (!failed && !std::ferror(stdout)) return;
    if (err == 0) err = EIO;
    fail_fatal("cannot write standard output: %s", std::strerror(err));
}

void* xmalloc(size_t n) {
    void* p = alloc_large(n);
    if (p == nullptr) fail_fatal("out of memory");
    return p;
}
