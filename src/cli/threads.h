// How many threads each stage of c and d gets: the count NARVO_THREADS asked
// for (cli/environment.h) on this machine, planned by the library's thread
// policy (container/thread_plan.h).
#pragma once

#include <cstdint>

#include "cli/options.h"
#include "container/thread_plan.h"

// Fills opts->stages from opts->threads (1: one thread everywhere, 0: one
// per processor, N: up to N), opts->preset and opts->extreme, with this
// machine's processor_count() and threads_memory_limit(), by
// plan_stage_threads. With opts->threads 1 every count is 1, exactly as
// without threads; any other request takes the block layout, which follows
// the table and the preset alone.
void plan_threads(CommandOptions* opts);

// The processors this process may run on, as liblzma counts them for
// xz -T0 (lzma_cputhreads; 1 when it cannot tell): what NARVO_THREADS=0
// asks for.
int processor_count();

// A quarter of physical memory as liblzma reads it (lzma_physmem; 1 GiB
// when the system does not tell it):
// what the threaded coders may plan to use, the rule of xz -T0.
uint64_t threads_memory_limit();
