// The contexts of the C interface: plain settings (narvo_cctx_set and
// narvo_dctx_set check them), copied by value into each call, and what a
// call derives from them: its memory limit and its stages' threads.
#pragma once

#include <cstdint>

#include "container/thread_plan.h"
#include "narvo.h"

struct narvo_cctx {
    int preset = 6;
    int extreme = 0;
    int threads = 1;
    uint64_t memlimit = 0; // 0: none
    uint64_t member_size = 0; // 0: one member while the table fits one
};

struct narvo_dctx {
    int threads = 1;
    uint64_t memlimit = 0; // 0: none
};

// A context's limit as the codecs take it: 0 is none.
inline uint64_t api_limit_of(uint64_t memlimit) { return memlimit == 0 ? UINT64_MAX : memlimit; }

// What is left of `limit` once `taken` is held (0 when nothing is).
inline uint64_t api_less(uint64_t limit, uint64_t taken) { return taken >= limit ? 0 : limit - taken; }

// The stage counts for a call's `threads` (the NARVO_THREADS meaning): the
// program's thread policy on this machine's readings, with the threads'
// memory held within the context's limit (`memlimit`, 0: none) as well.
// The encoder's count is lowered again once a compression knows what else
// it holds (member_pack); no count changes a byte of the result.
StageThreads api_plan_threads(int threads, uint32_t preset, uint64_t memlimit);

// The xz preset of a context, with LZMA_PRESET_EXTREME or'ed in.
uint32_t api_xz_preset(const narvo_cctx& c);
