// The progress meter's speed estimate: see cli/rate_estimate.h.
#include "cli/rate_estimate.h"

#include <algorithm>

void rate_add_sample(RateSamples* s, double t, uint64_t done) {
    if (s->n > 0 && t - s->time[s->n - 1] < s->every) return;
    if (s->n == RATE_SAMPLES_MAX) {
        // Compacts in place to samples 0, 2, ... 510; sample 0 must survive because rate_recent
        // takes its time as the run's start.
        for (size_t i = 0; i < RATE_SAMPLES_MAX / 2; ++i) {
            s->time[i] = s->time[2 * i];
            s->done[i] = s->done[2 * i];
        }
        s->n = RATE_SAMPLES_MAX / 2;
        s->every *= 2;
    }
    s->time[s->n] = t;
    s->done[s->n] = done;
    ++s->n;
}

double rate_recent(const RateSamples& s, double t, uint64_t done) {
    if (s.n == 0) return 0;
    // 10 s after the first sample this gives 5; after 3 s it gives 2, not 1.5.
    const double window = std::max(2.0, (t - s.time[0]) / 2);
    size_t k = 0;
    while (k + 1 < s.n && s.time[k + 1] <= t - window) ++k;
    const double span = t - s.time[k];
    // Also keeps the division below from a zero span, as when t is the only sample's time.
    if (span < RATE_SAMPLE_EVERY) return 0;
    return static_cast<double>(done - s.done[k]) / span;
}
