#include "core/workers.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Signals the kernel sends to the thread whose own instruction raised them
// (a read of a mapped file that has shrunk, a bad address, a trap). Blocking
// them does not defer them, it kills the process at once, so helper threads
// leave them open: the handler the program installed (core/interrupt.h) runs
// on the thread that faulted.
constexpr int FAULT_SIGNALS[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL};

} // namespace

bool start_quiet_thread(pthread_t* t, void* (*fn)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    for (int s : FAULT_SIGNALS) sigdelset(&all, s);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const bool made = pthread_create(t, nullptr, fn, arg) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return made;
}

void run_on_threads(int count, void* (*fn)(void*), void* arg) {
    const int extra = std::clamp(count, 1, WORKERS_MAX) - 1; // the calling thread works too
    pthread_t t[WORKERS_MAX];
    bool made[WORKERS_MAX] = {};
    for (int i = 0; i < extra; ++i) made[i] = start_quiet_thread(&t[i], fn, arg);
    fn(arg);
    for (int i = 0; i < extra; ++i) {
        if (made[i]) pthread_join(t[i], nullptr);
    }
}

int crew_start(int count, void* (*fn)(void*), void* arg, pthread_t** threads) {
    const int want = count < 1 ? 1 : count;
    *threads = static_cast<pthread_t*>(std::calloc(static_cast<size_t>(want), sizeof(pthread_t)));
    int n = 0;
    while (*threads != nullptr && n < want && start_quiet_thread(&(*threads)[n], fn, arg)) ++n;
    if (n == 0) {
        std::free(*threads);
        *threads = nullptr;
    }
    return n;
}

void crew_join(pthread_t* threads, int n) {
    for (int i = 0; i < n; ++i) pthread_join(threads[i], nullptr);
    std::free(threads);
}
