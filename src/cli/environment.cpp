#include "cli/environment.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/progress.h"
#include "cli/threads.h"
#include "core/decimal.h"

int read_thread_setting(CommandOptions* opts) {
    const char* v = std::getenv("NARVO_THREADS");
    if (v == nullptr || *v == '\0') return 0;
    const char* end = v + std::strlen(v);
    uint64_t n = 0;
    if (read_decimal(v, end, THREADS_REQUEST_MAX + 1, &n) != end || n > THREADS_REQUEST_MAX) {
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
    // On one thread the meter may point at the others.
    if (opts->threads == 1) progress_offer_threads(processor_count());
}
