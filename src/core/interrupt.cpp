#include "core/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/write_all.h"

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the main thread, read by the handler (which runs on whichever
// thread the kernel picks); lock-free atomics are async-signal-safe.
std::atomic<const char*> guarded{nullptr};
std::atomic<void (*)()> hook{nullptr};
bool installed = false;

// What both handlers do first: erase the meter, remove the incomplete output.
void clean_up() {
    if (auto* h = hook.load()) h();
    if (const char* path = guarded.exchange(nullptr)) unlink(path);
}

extern "C" void on_interrupt(int sig) {
    clean_up();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The whole diagnostic for SIGBUS, made before it can be needed.
char bus_line[4200];
size_t bus_len = 0;

// Set by the first thread in the SIGBUS handler: threads reading the same
// shrunk mapping fault together, and one line is reported.
std::atomic<bool> bus_reported{false};

extern "C" void on_bus_error(int) {
    if (bus_reported.exchange(true)) {
        for (;;) pause(); // the first one ends the process
    }
    clean_up();
    (void)write_all(STDERR_FILENO, bus_line, bus_len, -1);
    _exit(1);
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
    signal(SIGXFSZ, SIG_IGN);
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

void interrupt_remove_guarded() {
    if (const char* path = guarded.exchange(nullptr)) unlink(path);
}

void interrupt_block() {
    sigset_t set = signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void interrupt_unblock() {
    sigset_t set = signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void interrupt_set_hook(void (*h)()) { hook.store(h); }

void interrupt_map_guard(const char* path) {
    constexpr char PREFIX[] = "narvo: cannot read ";
    size_t n = std::strlen(path);
    if (n > sizeof bus_line - sizeof PREFIX - 1) n = sizeof bus_line - sizeof PREFIX - 1;
    std::memcpy(bus_line, PREFIX, sizeof PREFIX - 1);
    std::memcpy(bus_line + sizeof PREFIX - 1, path, n);
    bus_line[sizeof PREFIX - 1 + n] = '\n';
    bus_len = sizeof PREFIX + n;
    struct sigaction sa {};
    sa.sa_handler = on_bus_error;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}
