#include "cli/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "cli/progress.h"
#include "cli/threads.h"
#include "core/decimal.h"

// The refusal names the limit as digits.
static_assert(THREADS_REQUEST_MAX == 16384);

int read_thread_setting(CommandOptions* opts) {
    const char* v = std::getenv("NARVO_THREADS");
    if (v == nullptr || *v == '\0') return 0;
    const char* end = v + std::strlen(v);
    uint64_t n = 0;
    if (read_decimal(v, end, THREADS_REQUEST_MAX + 1, &n) != end || n > THREADS_REQUEST_MAX) {
        std::fputs("narvo: NARVO_THREADS must be a whole number from 0 to 16384 (0 = one thread per processor)\n",
                   stderr);
        return 2;
    }
    opts->threads = static_cast<int>(n);
    return 0;
}

int read_member_setting(CommandOptions* opts) {
    const char* v = std::getenv("NARVO_MEMBER_SIZE");
    if (v == nullptr || *v == '\0') return 0;
    const char* end = v + std::strlen(v);
    uint64_t unit = 1;
    const char* digits_end = end;
    switch (end[-1]) {
    case 'K': unit = uint64_t{1} << 10; --digits_end; break;
    case 'M': unit = uint64_t{1} << 20; --digits_end; break;
    case 'G': unit = uint64_t{1} << 30; --digits_end; break;
    default: break;
    }
    // Any size up to 2^62 bytes is a size; the members' pieces are then
    // held to the COLT1 limit one by one.
    constexpr uint64_t LIMIT = uint64_t{1} << 62;
    uint64_t n = 0;
    if (digits_end == v || read_decimal(v, digits_end, LIMIT + 1, &n) != digits_end || n == 0 || n > LIMIT / unit) {
        std::fputs("narvo: NARVO_MEMBER_SIZE must be a whole number of bytes, at least 1, with an optional K, M or G\n",
                   stderr);
        return 2;
    }
    opts->member_size = n * unit;
    return 0;
}

namespace {

// Whether the output `path` is the terminal on standard error or standard
// output (/dev/stdout, /dev/tty, the terminal's own name): the meter's frames
// would land inside the table there.
bool output_is_the_terminal(const char* path) {
    struct stat out;
    if (stat(path, &out) != 0 || !S_ISCHR(out.st_mode)) return false;
    for (int fd : {STDERR_FILENO, STDOUT_FILENO}) {
        struct stat st;
        if (isatty(fd) == 1 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == out.st_rdev) return true;
    }
    return false;
}

} // namespace

void choose_progress(CommandOptions* opts) {
    const char* v = std::getenv("NARVO_PROGRESS");
    if (v != nullptr && std::strcmp(v, "0") == 0) return;
    if (isatty(STDERR_FILENO) != 1) return;
    if (opts->path_count > 1 && output_is_the_terminal(opts->paths[1])) return;
    opts->progress = ProgressHooks{progress_begin, progress_update, progress_end};
    // On one thread the meter may point at the others.
    if (opts->threads == 1) progress_offer_threads(processor_count());
}
