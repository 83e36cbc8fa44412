// The threaded decoder's fast path: the blocks of one .xz stream decoded on
// threads, each straight at its place in the output. Part of the .xz stage:
// nothing here prints or touches files.
#pragma once

#include <cstddef>
#include <cstdint>

#include <lzma.h>

#include "core/growarray.h"

// Decodes the one .xz stream that fills exactly `len` bytes at `in` into
// `out` (room for `cap` bytes), its blocks on up to `threads` threads, each
// block read where the stream's index puts it and written where its
// uncompressed offset puts it. Returns 0 with *out_len the bytes decoded
// when the stream header and footer agree, the index is intact and accounts
// for every byte, and every block header, size, padding and check agrees
// with it: exactly the streams that liblzma's decoders accept whole, with
// the same output. Returns -1 for anything else (damage, truncation, data
// after the stream, an unknown check, more output than `cap`, memory that
// cannot be had), with `out` in any state: the caller then decodes the
// stream the ordinary way, which gives the outcome and its message.
//
// Memory: the index is read in place and nothing is kept per block, so
// besides `in` and `out` it takes the decoders of the blocks being decoded
// and a constant. `memory` bounds what those decoders declare they need
// (liblzma's figure for each block's filters) in all: a block waits while
// the others in progress leave too little, so fewer threads run where blocks
// need more, and a block that alone needs more than `memory` makes it return
// -1. It never ends the process.
int xz_decode_blocks(const unsigned char* in, size_t len, unsigned char* out, size_t cap, size_t* out_len,
                     int threads, uint64_t memory);

// A pool of block decoders that several streams share: the blocks of every
// stream submitted are decoded in the order submitted, each as
// xz_decode_blocks decodes it, so that the next stream's blocks start on the
// threads that the current one's last blocks leave idle.
//
// Who owns what: the pool's threads and, under its lock, the queue of
// streams, each stream's count of blocks being decoded and its failure, and
// the memory declared by the blocks in progress (at most `memory` in all, as
// for xz_decode_blocks); a stream's input is read by the threads and its
// output written block by block, each block by the thread that took it,
// until xz_decoders_finish returns. The caller calls the pool from one
// thread at a time.
struct XzDecodePool;
struct XzDecodeJob;

// Starts `threads` (1 to WORKERS_MAX) decoder threads with every signal
// blocked. Returns null when no thread or memory can be had.
XzDecodePool* xz_decoders_start(int threads, uint64_t memory);

// Checks the stream that fills exactly `len` bytes at `in` as
// xz_decode_blocks does (header, footer, index, room in `cap` bytes of
// `out`) and queues its blocks. Returns the job, or null for a stream that
// xz_decode_blocks would refuse at once (nothing is queued); the caller then
// decodes it the ordinary way.
XzDecodeJob* xz_decoders_submit(XzDecodePool* pool, const unsigned char* in, size_t len, unsigned char* out,
                                size_t cap);

// Waits for the job's blocks and releases it. Returns 0 with *out_len set
// when every block decoded, -1 as xz_decode_blocks returns it (the output is
// then in any state).
int xz_decoders_finish(XzDecodePool* pool, XzDecodeJob* job, size_t* out_len);

// Stops the threads once the streams queued are done, and releases the
// pool. Null is nothing.
void xz_decoders_end(XzDecodePool* pool);

// Where one block of a stream lies, by its index record.
struct XzBlockPlace {
    uint64_t in_at;    // compressed offset in the stream
    uint64_t total;    // its whole size: header, data, padding and check
    uint64_t unpadded; // the index's unpadded size
    uint64_t out_at;   // uncompressed offset
    uint64_t size;     // uncompressed size
};

// Reads the one .xz stream that fills exactly `len` bytes at `in` from its
// end, decoding no block: the stream header and footer must agree and name
// a check liblzma knows, and the index must be intact and account for every
// byte, as xz_decode_blocks requires. Appends every block's place to
// `places` (passed empty), in order, with *check the stream's check and
// *out_total the bytes it decodes to. Returns 0, or -1 for anything else
// (or memory that cannot be had).
int xz_block_places(const unsigned char* in, size_t len, GrowArray<XzBlockPlace>* places, lzma_check* check,
                    uint64_t* out_total);

// Decodes block `b` (a place xz_block_places gave for `in`) whole into
// out[b.out_at, b.out_at + b.size): its header, its sizes against the
// index, its padding and its check are verified. Returns 0, or -1 for
// damage or memory that cannot be had (`out` there in any state).
int xz_decode_block(const unsigned char* in, lzma_check check, const XzBlockPlace& b, unsigned char* out);

// A block decoded from its start in steps, as far as a caller needs its
// bytes. Decoding stops short of the block's end, so its check is NOT
// verified: damage may give other bytes instead of a failure.
struct XzBlockReader {
    XzBlockPlace place{};
    lzma_block block{};
    lzma_filter filters[LZMA_FILTERS_MAX + 1]{{LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    uint64_t done = 0; // the block's bytes decoded so far
    bool open = false;
};

// Opens `r` (closed, or never opened) on block `b` of `in` (a place
// xz_block_places gave). Returns 0, or -1 for a header that disagrees with
// the index or memory that cannot be had (`r` then closed).
int xz_reader_open(XzBlockReader* r, const unsigned char* in, lzma_check check, const XzBlockPlace& b);

// Decodes the block on until its first `upto` bytes (at most its size) are
// at out[b.out_at, b.out_at + upto); costs what the bytes past those decoded
// before take. Returns 0, or -1 when the data decoded is refused.
int xz_reader_to(XzBlockReader* r, uint64_t upto, unsigned char* out);

// Releases the decoder of an opened reader (a closed one: nothing).
void xz_reader_close(XzBlockReader* r);
