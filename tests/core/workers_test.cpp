#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>

#include "core/workers.h"

namespace {

// Work shared out through a counter, as the program's workers do; each
// helper thread also tells whether it saw SIGINT open (it must be blocked)
// or a fault signal blocked (a fault must reach the handler on the thread
// that faulted, since a blocked one kills the process).
struct Shared {
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<int> entered{0};
    std::atomic<int> unblocked{0};
    std::atomic<int> faults_blocked{0};
    int items = 0;
    pthread_t caller;
};

void* work(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    s->entered++;
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    if (!pthread_equal(pthread_self(), s->caller)) {
        if (sigismember(&now, SIGINT) != 1) s->unblocked++;
        for (int sig : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) {
            if (sigismember(&now, sig) != 0) s->faults_blocked++;
        }
    }
    while (s->next++ < s->items) s->done++;
    return nullptr;
}

TEST(Workers, RunOnThreadsDoesAllTheWorkOnThatManyThreads) {
    struct Case {
        int count;
        int entered; // threads that run the function
    };
    const Case cases[] = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}, {WORKERS_MAX, WORKERS_MAX}, {WORKERS_MAX + 9, WORKERS_MAX}};
    for (const Case& c : cases) {
        Shared s;
        s.items = 10000;
        s.caller = pthread_self();
        run_on_threads(c.count, work, &s);
        EXPECT_EQ(s.done.load(), s.items) << c.count;
        EXPECT_EQ(s.entered.load(), c.entered) << c.count;
        EXPECT_EQ(s.unblocked.load(), 0) << c.count;
        EXPECT_EQ(s.faults_blocked.load(), 0) << c.count;
    }
}

TEST(Workers, QuietThreadBlocksEverySignalButFaultsAndLeavesTheCallersMask) {
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    Shared s;
    s.caller = pthread_self();
    pthread_t t;
    ASSERT_TRUE(start_quiet_thread(&t, work, &s));
    pthread_join(t, nullptr);
    EXPECT_EQ(s.entered.load(), 1);
    EXPECT_EQ(s.unblocked.load(), 0);
    EXPECT_EQ(s.faults_blocked.load(), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
}

} // namespace
