// How far a threaded encoding has got in time, from how many bytes its
// threads have finished. liblzma's threaded encoder hands the blocks out in
// order to whichever thread is free, so while there are more blocks than
// threads every thread works, and at the end fewer and fewer do: a count of
// bytes runs ahead of the time. This clock lays the blocks out on the
// threads at one speed and reads the bytes done as the share of that time,
// which is what the progress meter shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/growarray.h"

// Bytes done at each point of the laid-out time where the number of busy
// threads changes; between two points it grows by `busy` bytes a unit.
struct WorkClock {
    GrowArray<double> time{64};
    GrowArray<uint64_t> bytes{64};
    GrowArray<uint32_t> busy{64};
};

// Lays out the blocks of a text of `len` bytes that end at the `ncuts`
// ascending offsets `cuts` on `threads` threads (1 or more).
// Returns 0, or -1 when its tables cannot be had ("out of memory").
// REQUIRES: `clock` is empty.
[[nodiscard]] int work_clock_build(const uint64_t* cuts, size_t ncuts, uint64_t len, int threads, WorkClock* clock);

// The share of the whole time (0 to 1) at which `done` bytes are finished.
double work_clock_share(const WorkClock& clock, uint64_t done);
