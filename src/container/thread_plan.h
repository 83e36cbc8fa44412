// How many threads each stage of compressing and decompressing gets: from
// the count that was asked for, the processors and the memory the threads
// may plan to use, every stage's count is set here with that stage's own
// limit, and the stages (container/xz.h, container/xz_tuning.h,
// colt1/colt1.h) take the numbers they are given. A pure service for the
// program and the C library alike: the machine is read only by the two
// readings below, and only when a caller asks.
//
// What a compressor writes never follows from these counts: a request other
// than 1 picks the block layout (`blocks`), and the layout and each block's
// options follow from the text and the preset alone (xz_block_cuts,
// xz_tune_blocks); the counts and the memory say only how many threads work
// on them.
#pragma once

#include <cstdint>

// The most threads a request may name: liblzma's threaded coders refuse
// more.
inline constexpr int THREADS_REQUEST_MAX = 16384;

// The threads of each stage; all 1 and `blocks` false is one thread,
// exactly as without threads.
struct StageThreads {
    bool blocks = false;                  // compress: the block layout and its tuned options
    int encoder = 1;                      // compress: liblzma's threaded encoder
    int trials = 1;                       // compress: the trials of each column's encoder options
    int decoder = 1;                      // decompress: liblzma's threaded decoder
    uint64_t decoder_memory = UINT64_MAX; // decompress: what the decoder's threads may use in all
    int rebuild = 1;                      // decompress, raw-dec, test: the CSV rebuild
    int transpose = 1;                    // compress, raw-enc, test: the split and copy of the CSV into COLT1
};

// The stage counts for `requested` threads (1: one thread everywhere, 0: one
// per processor, N: up to N; more than THREADS_REQUEST_MAX counts as that) on a machine of
// `processors` processors (below 1 counts as 1) whose threads may plan to use
// `memory_limit` bytes, for `preset` (0..9, LZMA_PRESET_EXTREME or'ed in):
//  - blocks: true for every request but 1, whatever the machine;
//  - encoder: the count, lowered, never below 1, until liblzma's estimate of
//    the threaded encoder's memory fits in memory_limit;
//  - trials: the encoder's count, at most XZ_TRIAL_THREADS_MAX;
//  - decoder: the count; liblzma's decoder uses fewer while its blocks would
//    need more than decoder_memory (memory_limit) in all;
//  - rebuild: the count, at most COLT1_REBUILD_THREADS_MAX;
//  - transpose: the count, at most COLT1_SPLIT_THREADS_MAX.
// With `requested` 1 the result is StageThreads{}. Reads nothing but its
// arguments and liblzma's memory estimate.
StageThreads plan_stage_threads(int requested, int processors, uint64_t memory_limit, uint32_t preset);

// `threads` (1 or more) lowered, never below 1, until liblzma's estimate of
// the threaded encoder's memory for `preset` (xz_encoder_memusage) fits in
// `memory`, as liblzma's memlimit_threading lowers its decoder's threads:
// the count an encoder runs with under a memory limit. The bytes it writes
// are the same for every count.
int encoder_threads_within(uint32_t preset, int threads, uint64_t memory);

// The processors this process may run on, as liblzma counts them
// (lzma_cputhreads; 1 when it cannot tell), at most THREADS_REQUEST_MAX:
// what a request of 0 means.
int machine_processors();

// A quarter of physical memory as liblzma reads it (lzma_physmem; 1 GiB when
// the system does not tell it): what the threaded coders may plan to use.
uint64_t machine_threads_memory();
