// Preloaded into narvo by the system tests: from the start of the process a
// timer sends SIGALRM every 100 microseconds to a handler that does nothing,
// installed without SA_RESTART, so that every blocking read and write can
// come back early with EINTR or a short count. narvo must take that in its
// stride: the same output, the same messages, the same status.
#include <signal.h>
#include <sys/time.h>

namespace {

void ignore(int) {}

__attribute__((constructor)) void start_timer() {
    struct sigaction sa {};
    sa.sa_handler = ignore;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval t{};
    t.it_interval.tv_usec = 100;
    t.it_value.tv_usec = 100;
    setitimer(ITIMER_REAL, &t, nullptr);
}

} // namespace
