#include "cli/environment.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/progress.h"
#include "cli/threads.h"

int read_thread_setting(CommandOptions* opts) {
    const char* v = std::getenv("NARVO_THREADS");
    if (v == nullptr || *v == '\0') return 0;
    long n = 0;
    const char* s = v;
    for (; *s >= '0' && *s <= '9'; ++s) {
        n = n * 10 + (*s - '0');
        if (n > THREADS_REQUEST_MAX) break;
    }
    if (*s != '\0' || n > THREADS_REQUEST_MAX) {
        std::fputs("narvo: NARVO_THREADS must be a whole number (0 = one thread per processor)\n", stderr);
        return 2;
    }
    opts->threads = static_cast<int>(n);
    return 0;
}

void choose_progress(CommandOptions* opts) {
    const char* v = std::getenv("NARVO_PROGRESS");
    if (v != nullptr && std::strcmp(v, "0") == 0) return;
    if (isatty(STDERR_FILENO) != 1) return;
    opts->progress = ProgressHooks{progress_begin, progress_update, progress_end};
}
