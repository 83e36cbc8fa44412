/*
 * Turns a requested thread count into per-stage counts, reading the machine only in the two
 * functions at the end. The encoder's count is lowered here to fit the memory, while the decoder
 * gets the full count along with the limit.
 */
#include "container/thread_plan.h"

#include <lzma.h>

#include <algorithm>

#include "colt1/colt1.h"
#include "container/xz.h"
#include "container/xz_tuning.h"

StageThreads plan_stage_threads(int requested, int processors, uint64_t memory_limit, uint32_t preset) {
    StageThreads s{};
    if (requested == 1) return s;
    s.blocks = true;
    // A negative request becomes 1 here, yet keeps `blocks` true, unlike a request of exactly 1.
    const int wanted = std::clamp(requested == 0 ? processors : requested, 1, THREADS_REQUEST_MAX);
    s.encoder = encoder_threads_within(preset, wanted, memory_limit);
    s.trials = std::min(s.encoder, XZ_TRIAL_THREADS_MAX);
    s.decoder = wanted;
    s.decoder_memory = memory_limit;
    s.rebuild = std::min(wanted, COLT1_REBUILD_THREADS_MAX);
    s.transpose = std::min(wanted, COLT1_SPLIT_THREADS_MAX);
    return s;
}

// One thread is returned even when its own estimate exceeds `memory`.
int encoder_threads_within(uint32_t preset, int threads, uint64_t memory) {
    int n = threads < 1 ? 1 : threads;
    while (n > 1 && xz_encoder_memusage(preset, n) > memory) --n;
    return n;
}

int machine_processors() {
    const uint32_t n = lzma_cputhreads();
    return n == 0 ? 1 : static_cast<int>(std::min<uint32_t>(n, THREADS_REQUEST_MAX));
}

uint64_t machine_threads_memory() {
    const uint64_t mem = lzma_physmem();
    return mem == 0 ? uint64_t{1} << 30 : mem / 4;
}
