#include "container/work_clock.h"

#include <algorithm>

namespace {

// A thread's count changes at `at`: +1 when a block starts, -1 when it ends.
struct Event {
    double at;
    int change;
};

} // namespace

int work_clock_build(const uint64_t* cuts, size_t ncuts, uint64_t len, int threads, WorkClock* clock) {
    const size_t nthreads = threads > 1 ? static_cast<size_t>(threads) : 1;
    GrowArray<double> free_at{16};
    for (size_t i = 0; i < nthreads; ++i) {
        if (!free_at.push(0)) return -1;
    }
    GrowArray<Event> events{64};
    // Each block goes to the thread that is free first, in order.
    uint64_t from = 0;
    for (size_t i = 0; i <= ncuts; ++i) {
        const uint64_t to = i < ncuts ? cuts[i] : len;
        if (to <= from) continue;
        double* first = std::min_element(free_at.data, free_at.data + nthreads);
        if (!events.push(Event{*first, +1})) return -1;
        *first += static_cast<double>(to - from);
        if (!events.push(Event{*first, -1})) return -1;
        from = to;
    }
    std::sort(events.data, events.data + events.size,
              [](const Event& a, const Event& b) { return a.at < b.at || (a.at == b.at && a.change < b.change); });
    double t = 0;
    double done = 0;
    int busy = 0;
    for (uint64_t i = 0; i < events.size; ++i) {
        done += busy * (events[i].at - t);
        t = events[i].at;
        busy += events[i].change;
        if (!clock->time.push(t) || !clock->bytes.push(static_cast<uint64_t>(done + 0.5)) ||
            !clock->busy.push(static_cast<uint32_t>(busy)))
            return -1;
    }
    return 0;
}

double work_clock_share(const WorkClock& clock, uint64_t done) {
    const uint64_t n = clock.time.size;
    if (n == 0) return 1;
    const double end = clock.time[n - 1];
    if (end <= 0 || done >= clock.bytes[n - 1]) return 1;
    // The last point at or before `done`, and the time from there at its
    // number of busy threads.
    const uint64_t* at = std::upper_bound(clock.bytes.data, clock.bytes.data + n, done);
    const uint64_t k = at == clock.bytes.data ? 0 : static_cast<uint64_t>(at - clock.bytes.data) - 1;
    const double t = clock.busy[k] == 0 ? clock.time[k]
                                        : clock.time[k] + static_cast<double>(done - clock.bytes[k]) / clock.busy[k];
    return std::min(1.0, t / end);
}
