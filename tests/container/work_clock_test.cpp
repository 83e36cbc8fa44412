// The time share of a threaded encoding by the bytes its threads finished:
// every thread busy while blocks wait, fewer at the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "container/work_clock.h"

namespace {

struct ClockCase {
    const char* name;
    std::vector<uint64_t> cuts;
    uint64_t len;
    int threads;
    std::vector<std::pair<uint64_t, double>> shares; // bytes done, share of the time
};

TEST(WorkClock, Table) {
    const ClockCase cases[] = {
        {"one thread: in proportion", {100, 200}, 400, 1, {{0, 0}, {100, 0.25}, {300, 0.75}, {400, 1}}},
        {"one block on many threads", {}, 1000, 8, {{0, 0}, {500, 0.5}, {1000, 1}}},
        // Three equal blocks on two threads: two at once, then one alone.
        {"a last block alone", {100, 200}, 300, 2, {{100, 0.25}, {200, 0.5}, {250, 0.75}, {300, 1}}},
        // A long block first: the short ones follow on the other thread.
        {"blocks of different lengths", {300, 400, 500}, 600, 2,
         {{200, 1.0 / 3}, {400, 2.0 / 3}, {500, 5.0 / 6}, {600, 1}}},
        {"more threads than blocks", {100}, 200, 4, {{100, 0.5}, {200, 1}}},
        {"past the end", {}, 10, 2, {{11, 1}}},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkClock clock;
        ASSERT_EQ(work_clock_build(c.cuts.data(), c.cuts.size(), c.len, c.threads, &clock), 0);
        for (auto [done, share] : c.shares) {
            SCOPED_TRACE(done);
            EXPECT_NEAR(work_clock_share(clock, done), share, 1e-9);
        }
    }
}

TEST(WorkClock, EmptyText) {
    WorkClock clock;
    ASSERT_EQ(work_clock_build(nullptr, 0, 0, 4, &clock), 0);
    EXPECT_EQ(work_clock_share(clock, 0), 1.0);
}

} // namespace
