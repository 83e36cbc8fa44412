// The threaded decoder's fast path: the blocks of one .xz stream decoded on
// threads, each straight at its place in the output. Part of the .xz stage:
// nothing here prints or touches files.
#pragma once

#include <cstddef>
#include <cstdint>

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
