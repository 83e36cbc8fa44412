#include "cli/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "file/hooks.h"
#include "file/write_all.h"

namespace {

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP (which cannot be caught) and SIGXFSZ (ignored: a write past the
// size limit fails instead); the real-time signals are added at run time.
// SIGBUS from a shrinking mapped input gets its own handler below.
constexpr int SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGFPE,    SIGUSR1,
                           SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGVTALRM, SIGPROF,
                           SIGIO,   SIGSYS,  SIGBUS,  SIGSTKFLT, SIGPWR};

// Faults raised by the instruction that caused them: their handler returns
// to that instruction with the earlier action back in place, so the fault
// comes again and ends the process as it would have (or reaches a
// handler installed before, such as a sanitizer's).
bool is_fault(int sig) {
    return sig == SIGILL || sig == SIGTRAP || sig == SIGFPE || sig == SIGSEGV || sig == SIGSYS || sig == SIGBUS;
}

// Written by the main thread, read by the handler (which runs on whichever
// thread the kernel picks); lock-free atomics are async-signal-safe.
// The folder is stored before the name and read after it.
std::atomic<const char*> guarded{nullptr};
std::atomic<int> guarded_dir{AT_FDCWD};
std::atomic<void (*)()> hook{nullptr};
bool installed = false;
// The action each signal had before interrupt_install, restored by the
// handler before the signal takes its course. Written once before the
// handlers are installed, read only by them.
struct sigaction previous[NSIG];

// What both handlers do first: erase the meter, remove the incomplete output.
void clean_up() {
    if (auto* h = hook.load()) h();
    if (const char* name = guarded.exchange(nullptr)) unlinkat(guarded_dir.load(), name, 0);
}

extern "C" void on_interrupt(int sig, siginfo_t* info, void*) {
    clean_up();
    sigaction(sig, &previous[sig], nullptr);
    // A fault sent by the kernel comes again on return; anything else is
    // raised again, and taken as it would have been once this handler
    // returns (the signal is blocked until then).
    if (is_fault(sig) && info != nullptr && info->si_code > 0) return;
    raise(sig);
}

template <typename F>
void for_each_signal(F f) {
    for (int s : SIGNALS) f(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s);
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

// The signals that interrupt_block holds back: every one handled above
// that another process (or the terminal) sends, not the faults.
sigset_t signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_signal([&](int s) {
        if (!is_fault(s)) sigaddset(&set, s);
    });
    return set;
}

} // namespace

void interrupt_install() {
    if (installed) return;
    installed = true;
    const FileHooks hooks{interrupt_block, interrupt_unblock, interrupt_guard, interrupt_unguard};
    file_set_hooks(&hooks);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_sigaction = on_interrupt;
    sa.sa_flags = SA_SIGINFO;
    sa.sa_mask = signal_set();
    for_each_signal([&](int s) {
        // A signal the caller ignores (nohup, a shell's background job)
        // stays ignored; one the process already handles (a sanitizer's
        // fault handler) is left to its handler.
        if (sigaction(s, nullptr, &previous[s]) != 0) return;
        if (previous[s].sa_handler == SIG_IGN) return;
        if ((previous[s].sa_flags & SA_SIGINFO) != 0 || previous[s].sa_handler != SIG_DFL) return;
        sigaction(s, &sa, nullptr);
    });
}

void interrupt_guard(int dirfd, const char* name) {
    guarded_dir.store(dirfd);
    guarded.store(name);
}

void interrupt_unguard() { guarded.store(nullptr); }

void interrupt_remove_guarded() {
    if (const char* name = guarded.exchange(nullptr)) unlinkat(guarded_dir.load(), name, 0);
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
