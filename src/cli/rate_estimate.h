// The progress meter's estimate of the work's speed (cli/progress.h): a
// record of how much was done when, and the speed over its recent part.
// The parts of a table differ in how fast they compress, and the recent
// ones tell most about the rest, so the speed is measured over the last
// half of the time since the first sample, never less than two seconds;
// a stall lowers it, a burst raises it, and neither is forgotten at once.
// Plain data and pure functions of their arguments: the caller gives the
// times (seconds on any steady clock) and owns the record.
#pragma once

#include <cstddef>
#include <cstdint>

// Seconds between two samples at least, at first; also the shortest span
// over which a speed is told.
inline constexpr double RATE_SAMPLE_EVERY = 0.25;

// How much was done when: every sample until the record is full, then
// every other one of those and half as often, so that the span of the
// whole run stays covered in RATE_SAMPLES_MAX samples.
inline constexpr size_t RATE_SAMPLES_MAX = 512;
struct RateSamples {
    double time[RATE_SAMPLES_MAX];
    uint64_t done[RATE_SAMPLES_MAX];
    size_t n = 0;
    double every = RATE_SAMPLE_EVERY; // seconds between two samples at least
};

// Records that `done` units were done at time `t` (not earlier than the
// last sample's), unless the last sample is less than s->every ago.
void rate_add_sample(RateSamples* s, double t, uint64_t done);

// The speed in units a second at time `t`, when `done` units are done (no
// fewer than in any sample): over the last half of the time since the
// first sample, two seconds at least, from the latest sample at or before
// the start of that window (the first one when none is). 0 while unknown:
// no sample, or a span shorter than RATE_SAMPLE_EVERY.
double rate_recent(const RateSamples& s, double t, uint64_t done);
