/*
 * Turns the requested thread count into one count per stage, using liblzma's readings of
 * processors and memory. Only the encoder, and the trials that follow it, are cut here to fit the
 * memory limit.
 */
#include "cli/threads.h"

#include <lzma.h>

#include <algorithm>

#include "colt1/colt1.h"
#include "container/xz.h"
#include "container/xz_tuning.h"

int processor_count() {
    const uint32_t n = lzma_cputhreads();
    // Capped while still unsigned, so a huge count cannot turn negative in the cast.
    return n == 0 ? 1 : static_cast<int>(std::min<uint32_t>(n, THREADS_REQUEST_MAX));
}

uint64_t threads_memory_limit() {
    const uint64_t mem = lzma_physmem();
    return mem == 0 ? uint64_t{1} << 30 : mem / 4;
}

void plan_threads(CommandOptions* opts) {
    StageThreads& s = opts->stages;
    s = StageThreads{};
    if (opts->threads == 1) return;
    const int wanted = std::clamp(opts->threads == 0 ? processor_count() : opts->threads, 1, THREADS_REQUEST_MAX);
    const uint64_t limit = threads_memory_limit();
    const uint32_t preset = static_cast<uint32_t>(opts->preset) | (opts->extreme ? LZMA_PRESET_EXTREME : 0u);
    // If even two threads exceed the limit, this ends at 1 without asking for an estimate.
    int encoder = wanted;
    while (encoder > 1 && xz_encoder_memusage(preset, encoder) > limit) --encoder;
    s.encoder = encoder;
    s.trials = std::min(encoder, XZ_TRIAL_THREADS_MAX);
    s.decoder = wanted;
    s.decoder_memory = limit;
    s.rebuild = std::min(wanted, COLT1_REBUILD_THREADS_MAX);
    s.transpose = std::min(wanted, COLT1_SPLIT_THREADS_MAX);
}
