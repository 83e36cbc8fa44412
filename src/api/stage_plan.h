// How many threads each stage of a library call gets, from the count the
// caller asked for.
#pragma once

#include <cstdint>

// The threads of each stage; all 1 is one thread, exactly as without threads.
struct ApiStages {
    int encoder = 1;                      // compress: liblzma's threaded encoder
    int trials = 1;                       // compress: the trials of each column's encoder options
    int decoder = 1;                      // decompress: liblzma's threaded decoder
    uint64_t decoder_memory = UINT64_MAX; // decompress: what the decoder's threads may use in all
    int rebuild = 1;                      // decompress, COLT1 decode: the CSV rebuild
};

// The stages for `threads` (1: one thread everywhere, 0: one per processor,
// N: up to N, at most 16384) and, for the encoder, the preset (0..9, with
// LZMA_PRESET_EXTREME or'ed in). Reads the processor count and the physical
// memory through liblzma; touches nothing else.
ApiStages api_plan_stages(int threads, uint32_t preset);
