/*
 * Hands the machine's processor count and memory limit, with the packed preset, to
 * plan_stage_threads, which works out the counts.
 */
#include "cli/threads.h"

#include "container/member_encode.h"

int processor_count() { return machine_processors(); }

uint64_t threads_memory_limit() { return machine_threads_memory(); }

void plan_threads(CommandOptions* opts) {
    // A single thread needs no machine query or preset.
    if (opts->threads == 1) {
        opts->stages = StageThreads{};
        return;
    }
    const uint32_t preset = pack_preset(opts->preset, opts->extreme);
    opts->stages = plan_stage_threads(opts->threads, processor_count(), threads_memory_limit(), preset);
}
