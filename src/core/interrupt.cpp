#include "core/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the main thread, read by the handler (which runs on whichever
// thread the kernel picks); lock-free atomics are async-signal-safe.
std::atomic<const char*> guarded{nullptr};
std::atomic<void (*)()> hook{nullptr};
bool installed = false;

extern "C" void on_interrupt(int sig) {
    if (auto* h = hook.load()) h();
    if (const char* path = guarded.exchange(nullptr)) unlink(path);
    signal(sig, SIG_DFL);
    raise(sig);
}

sigset_t signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : SIGNALS) sigaddset(&set, s);
    return set;
}

} // namespace

void interrupt_install() {
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_mask = signal_set();
    for (int s : SIGNALS) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a shell's background job)
        // stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
}

void interrupt_guard(const char* path) { guarded.store(path); }

void interrupt_unguard() { guarded.store(nullptr); }

void interrupt_block() {
    sigset_t set = signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void interrupt_unblock() {
    sigset_t set = signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void interrupt_set_hook(void (*h)()) { hook.store(h); }
