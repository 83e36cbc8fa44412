// The end of the process that some codec allocations still take when memory
// runs out (and two internal checks of header formatting that cannot fail).
// The program prints its message before it exits; the library prints
// nothing, and ends the process at once, as the codecs expect of this call.
// Calls that can reach it are named in api/narvo.cpp; once every codec
// returns "out of memory" itself, this file goes.
#include <cstdlib>

[[noreturn]] void fail_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void fail_fatal(const char* fmt, ...) {
    (void)fmt;
    std::abort();
}
