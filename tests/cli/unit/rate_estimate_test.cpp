// The progress meter's speed estimate (cli/rate_estimate.h): a table of
// runs, each sampled as the meter samples it (every quarter of a second),
// and the speed the estimate tells at its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/rate_estimate.h"

namespace {

// A stretch of the work at a steady speed.
struct Stretch {
    double seconds;
    double per_second;
};

// The units done `t` seconds into a run of `stretches`.
uint64_t done_at(const std::vector<Stretch>& stretches, double t) {
    double done = 0, from = 0;
    for (const Stretch& s : stretches) {
        const double in = t - from < 0 ? 0 : t - from < s.seconds ? t - from : s.seconds;
        done += in * s.per_second;
        from += s.seconds;
    }
    return static_cast<uint64_t>(done);
}

// Samples the run every RATE_SAMPLE_EVERY seconds up to `at`.
RateSamples sampled(const std::vector<Stretch>& stretches, double at) {
    RateSamples s;
    for (double t = 0; t <= at; t += RATE_SAMPLE_EVERY) rate_add_sample(&s, t, done_at(stretches, t));
    return s;
}

struct RateCase {
    const char* name;
    std::vector<Stretch> run;
    double at;       // when the speed is asked for
    double expected; // units a second (0: unknown)
};

const RateCase RATE_CASES[] = {
    // No span yet to measure over.
    {"first_eighth_of_a_second", {{10, 1000}}, 0.125, 0},
    // Within the first two seconds the whole time since the start counts.
    {"first_second", {{10, 1000}}, 1.0, 1000},
    {"first_seconds_speeding_up", {{1, 400}, {1, 1200}}, 2.0, 800},
    {"steady", {{60, 1000}}, 60, 1000},
    // The last half of the time since the start: a stall over all of it
    // tells nothing done, over part of it a lower speed.
    {"stalled_for_the_last_half", {{10, 1000}, {10, 0}}, 20, 0},
    {"stalled_for_a_third", {{10, 1000}, {5, 0}}, 15, 2500.0 / 7.5},
    // A burst raises the speed, the slow part before it still counts.
    {"burst_after_a_slow_start", {{10, 100}, {1, 10000}}, 11, 1900},
    // The recent half alone: an early fast part is forgotten.
    {"slower_second_half", {{30, 2000}, {30, 500}}, 60, 500},
    // Longer than the record holds at a quarter-second step: thinned.
    {"long_run_thinned", {{400, 12}}, 400, 12},
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateTable : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTable, SpeedAtTheEnd) {
    const RateCase& c = GetParam();
    const RateSamples s = sampled(c.run, c.at);
    EXPECT_NEAR(rate_recent(s, c.at, done_at(c.run, c.at)), c.expected, c.expected * 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Runs, RateTable, ::testing::ValuesIn(RATE_CASES),
                         [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

TEST(RateEstimate, NothingKnownWithoutSamples) {
    const RateSamples s{};
    EXPECT_EQ(rate_recent(s, 10, 1000), 0);
}

TEST(RateEstimate, SamplesCloserThanTheStepAreNotKept) {
    RateSamples s;
    rate_add_sample(&s, 0, 0);
    rate_add_sample(&s, 0.1, 100);
    rate_add_sample(&s, 0.25, 250);
    ASSERT_EQ(s.n, 2u);
    EXPECT_EQ(s.time[1], 0.25);
    EXPECT_EQ(s.done[1], 250u);
}

// A full record keeps every other sample and samples half as often, so it
// still reaches from the first sample to the last.
TEST(RateEstimate, AFullRecordThinsOutAndKeepsTheWholeRun) {
    const std::vector<Stretch> run{{400, 12}};
    const RateSamples s = sampled(run, 400);
    ASSERT_LE(s.n, RATE_SAMPLES_MAX);
    EXPECT_GT(s.every, RATE_SAMPLE_EVERY);
    EXPECT_EQ(s.time[0], 0);
    EXPECT_GE(s.time[s.n - 1], 400 - s.every);
    for (size_t i = 1; i < s.n; ++i) {
        EXPECT_LT(s.time[i - 1], s.time[i]);
        EXPECT_EQ(s.done[i], done_at(run, s.time[i]));
    }
}

} // namespace
