// How many threads each stage of c and d gets. This is the one place that
// decides: from the count NARVO_THREADS asked for (cli/environment.h), the
// processor count and the memory rule that xz -T0 follows, every stage's
// count is set here with that stage's own limit, and the stages
// (container/xz.h, container/xz_tuning.h, colt1/colt1.h) take the numbers
// they are given.
#pragma once

#include <cstdint>

#include "cli/options.h"

// The most threads NARVO_THREADS may ask for: liblzma's threaded coders
// refuse more.
inline constexpr int THREADS_REQUEST_MAX = 16384;

// Fills opts->stages from opts->threads (1: one thread everywhere, 0: one
// per processor, N: up to N) and, for the encoder, opts->preset and
// opts->extreme:
//  - encoder: the count, lowered, never below 1, until liblzma's estimate of
//    the threaded encoder's memory fits in threads_memory_limit();
//  - trials: the encoder's count, at most XZ_TRIAL_THREADS_MAX;
//  - decoder: the count; liblzma's decoder uses fewer while its blocks would
//    need more than decoder_memory (threads_memory_limit()) in all;
//  - rebuild: the count, at most COLT1_REBUILD_THREADS_MAX;
//  - transpose: the count, at most COLT1_SPLIT_THREADS_MAX.
// With opts->threads 1 every count is 1, exactly as without threads.
void plan_threads(CommandOptions* opts);

// The processors this process may run on, as liblzma counts them for
// xz -T0 (lzma_cputhreads; 1 when it cannot tell): what NARVO_THREADS=0
// asks for.
int processor_count();

// A quarter of physical memory as liblzma reads it (lzma_physmem; 1 GiB
// when the system does not tell it):
// what the threaded coders may plan to use, the rule of xz -T0.
uint64_t threads_memory_limit();
