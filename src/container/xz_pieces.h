// One .xz stream made in pieces, byte for byte the stream of liblzma's
// single-call encoder, so that a long compression can say how far it has got
// and still write what it writes without being watched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/xz.h"

// Writes at `out` (`cap` bytes of room) exactly the bytes that
// lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, NULL, in, len, out,
// &n, cap) writes: the stream header, one block (none for empty input)
// whose header carries both sizes, padding, the CRC64 of the input, the
// index and the stream footer. The LZMA2 data is made by liblzma's raw
// encoder, fed the input in pieces, with `progress` told the input bytes
// encoded after each; where the data would grow past what stored LZMA2
// chunks take, the block is made of stored chunks, as the single-call
// encoder makes it.
// REQUIRES: `in` and `out` do not overlap.
// Returns 0 with *out_len set, or where the single-call encoder fails
// XZ_NO_MEMORY (out of memory) or XZ_FAILED (no room in `cap`, an unknown
// preset: container/xz.h); *out_len is then 0.
int xz_compress_pieces(const unsigned char* in, uint64_t len, unsigned char* out, size_t cap, size_t* out_len,
                       uint32_t preset, const XzProgress& progress);
