/*
 * Ends the process on errors: a lost write found by finish_stdout goes through fail_fatal, which
 * runs the hook before printing.
 */
#include "core/fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void (*fatal_hook)() = nullptr;

} // namespace

void fatal_set_hook(void (*hook)()) { fatal_hook = hook; }

void fail_fatal(const char* fmt, ...) {
    if (fatal_hook != nullptr) fatal_hook();
    std::fputs("narvo: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

void finish_stdout() {
    errno = 0;
    bool failed = std::fflush(stdout) != 0;
    int err = errno;
    if (!failed && !std::ferror(stdout)) return;
    // An earlier write's failure can leave only the stream's error flag set, with errno still 0
    // here.
    if (err == 0) err = EIO;
    fail_fatal("cannot write standard output: %s", std::strerror(err));
}
