// The block encoder: .xz streams of many blocks made on a pool of threads
// that any number of streams share, so that the blocks of the next stream
// start on the threads that the current one's last blocks leave idle (the
// members of one table flow through the cores as the blocks of one stream
// do). Each block is made with liblzma's block encoder from the caller's
// text in place, and the stream is laid out exactly as liblzma's threaded
// encoder lays out the same blocks (xz_compress): the same bytes on any
// count of threads, and on the pool as on that encoder.
//
// Who owns what:
//  - each worker thread: its liblzma block encoder (reused block after
//    block, so that its memory is had once) and its scratch output of one
//    block's bound;
//  - under the pool's lock: the queue of blocks to make, each stream's
//    count of blocks done and its first failure, and `stop`;
//  - a block's compressed bytes: its worker's until the block is marked
//    done, then the stream's owner's (xz_blocks_finish);
//  - the text of a stream: the caller's, read by the workers until
//    xz_blocks_finish returns; with release_input the workers hand each
//    block's whole pages back to the system once it is made.
// Nothing here prints or touches files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/xz.h"

struct XzBlockPool;
struct XzBlockStream;

// Starts a pool of `threads` (at least 1) worker threads, with every signal
// blocked (core/workers.h). Returns null when the system makes no thread or
// no memory; a pool that could start fewer threads runs on those.
XzBlockPool* xz_blocks_start(int threads);

// Waits for the workers to finish the blocks of streams still submitted,
// then stops them and releases the pool. Null is nothing.
void xz_blocks_end(XzBlockPool* pool);

// Submits the stream of the `len` bytes `in` to the pool: blocks ending at
// the `ncuts` offsets `cuts` (ascending, inside the text) and none longer
// than xz_block_max(preset), block b with the options tuning[b] (ncuts + 1
// entries, xz_tuning.h) or the preset's when `tuning` is null. `in`, `cuts`
// and `tuning` must stay as they are until xz_blocks_finish; with
// `release_input`, `in` is a heap buffer of the caller's whose pages the
// workers hand back as its blocks are made (its bytes then read as zeros).
// The blocks go behind those of every stream submitted before. Returns the
// stream, or null when memory runs out (nothing was submitted).
XzBlockStream* xz_blocks_submit(XzBlockPool* pool, const unsigned char* in, uint64_t len, const uint64_t* cuts,
                                size_t ncuts, const uint8_t* tuning, uint32_t preset, bool release_input);

// Waits for the blocks of `stream` and lays the .xz stream out at `out`
// (`cap` bytes of room, xz_compress_bound for its blocks), telling `progress`
// now and then, on the calling thread, how many of the text's bytes have
// been made; releases the stream. Returns XZ_OK with *out_len set,
// XZ_NO_MEMORY (a block's encoder could not have its memory) or XZ_FAILED
// (the first failure in block order).
int xz_blocks_finish(XzBlockPool* pool, XzBlockStream* stream, unsigned char* out, size_t cap, size_t* out_len,
                     XzProgress progress);

// Waits for the blocks of `stream` and releases it, laying nothing out: a
// stream whose container will not be made.
void xz_blocks_drop(XzBlockPool* pool, XzBlockStream* stream);
