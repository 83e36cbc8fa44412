#include "cli/threads.h"

#include <sched.h>
#include <unistd.h>

#include <lzma.h>

#include <algorithm>

#include "colt1/colt1.h"
#include "container/xz.h"
#include "container/xz_tuning.h"

int processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(std::min<long>(n, THREADS_REQUEST_MAX)) : 1;
}

uint64_t threads_memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return uint64_t{1} << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4;
}

void plan_threads(CommandOptions* opts) {
    StageThreads& s = opts->stages;
    s = StageThreads{};
    if (opts->threads == 1) return;
    const int wanted = std::clamp(opts->threads == 0 ? processor_count() : opts->threads, 1, THREADS_REQUEST_MAX);
    const uint64_t limit = threads_memory_limit();
    const uint32_t preset = static_cast<uint32_t>(opts->preset) | (opts->extreme ? LZMA_PRESET_EXTREME : 0u);
    int encoder = wanted;
    while (encoder > 1 && xz_encoder_memusage(preset, encoder) > limit) --encoder;
    s.encoder = encoder;
    s.trials = std::min(encoder, XZ_TRIAL_THREADS_MAX);
    s.decoder = wanted;
    s.decoder_memory = limit;
    s.rebuild = std::min(wanted, COLT1_REBUILD_THREADS_MAX);
}
