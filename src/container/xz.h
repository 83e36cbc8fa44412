// The .xz stage: liblzma's coders are set up and run here and in the files
// beside it (xz_pieces.h, xz_parallel.h, xz_index.h, xz_tuning.h); a caller
// that has a stream in pieces as they come (the member decoder) runs the
// decoder that xz_stream_decoder starts. Nothing here prints or touches
// files; long runs report how far they have got through a callback.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

// Called now and then with how far the work has got: the input bytes
// encoded so far (xz_compress), or the output bytes decoded (xz_decompress).
struct XzProgress {
    void (*fn)(void* ctx, uint64_t done); // null: nobody is told
    void* ctx;
};

// How one .xz stream is made or read.
struct XzSettings {
    uint32_t preset;     // 0..9, with LZMA_PRESET_EXTREME or'ed in
    int threads;         // 1: one thread; more: liblzma's threaded coders (at most 16384)
    XzProgress progress;
    // xz_compress with cuts or threads only: the input is a heap buffer of
    // the caller's whose pages may be handed back to the system
    // (core/memory.h) once the encoder has taken their bytes, so that the
    // text and the encoder's buffers are not both whole in memory. Its bytes
    // then read as zeros.
    bool release_input = false;
    // Threaded xz_decompress only: the memory its threads may use in all;
    // liblzma's decoder uses fewer threads where its blocks would need more.
    uint64_t decoder_memory = UINT64_MAX;
    // The most memory liblzma's coder may allocate, as liblzma's memlimit:
    // an encoder whose estimate is above it is not started, a decoder stops
    // where it would need more. UINT64_MAX: no limit.
    uint64_t memlimit = UINT64_MAX;
};

// What xz_compress and xz_decompress return: XZ_NO_MEMORY when liblzma ran
// out of memory (LZMA_MEM_ERROR) or would need more than the memlimit
// (LZMA_MEMLIMIT_ERROR, or an encoder's estimate above it), XZ_FAILED for
// anything else.
enum XzStatus {
    XZ_OK = 0,
    XZ_FAILED = -1,
    XZ_NO_MEMORY = -2,
};

// The XzStatus of a liblzma result that is not a success.
int xz_failure(int lzma_ret);

// Offsets in a COLT1 text of length `len` where a block of the threaded
// encoder ends, for `preset`: at section starts (`starts`, ascending, the
// first 0) once the block holds at least the preset's minimum, and inside a
// section that is longer than the preset's section limit, in equal pieces. Appends at most
// `cap` offsets to `cuts`, returns how many it appended. A text shorter than
// the minimum gets none. The cuts follow from the sections and the preset
// alone, never from a thread count or the machine.
size_t xz_block_cuts(uint32_t preset, const uint64_t* starts, size_t nstarts, uint64_t len, uint64_t* cuts,
                     size_t cap);

// Largest block that these cuts make for `preset`.
uint64_t xz_block_max(uint32_t preset);

// liblzma's estimate of the memory of its threaded encoder with `threads`
// threads (1 or more) and this stage's blocks for `preset`; UINT64_MAX when
// it cannot tell.
uint64_t xz_encoder_memusage(uint32_t preset, int threads);

// Room an xz stream of `len` input bytes may need, with `blocks` blocks;
// 0 when the input is too large to encode.
size_t xz_compress_bound(uint64_t len, size_t blocks);

// Compresses `len` bytes into one .xz stream with a CRC64 check at `out`
// (`cap` bytes of room). No cuts and one thread: liblzma's single-call
// encoder, one block; with progress the same bytes made in pieces
// (xz_pieces.h). Cuts, or threads: the block encoder (xz_blocks.h) on a pool
// of s.threads threads (one when below 2), in the layout of liblzma's
// threaded encoder, a block ending at each of the `ncuts` offsets `cuts` and
// none longer than xz_block_max; block b is encoded with the
// options tuning[b] (xz_tuning.h; ncuts + 1 entries), or with the preset's
// when `tuning` is null. With cuts the bytes follow from the text, the cuts,
// the tuning and the preset alone: the same on any count of threads.
// Returns XZ_OK with *out_len set, XZ_NO_MEMORY or XZ_FAILED.
int xz_compress(const unsigned char* in, uint64_t len, const uint64_t* cuts, size_t ncuts, const uint8_t* tuning,
                unsigned char* out, size_t cap, size_t* out_len, const XzSettings& s);

// Decodes the one .xz stream at the start of `len` bytes into `out` (room
// for `cap` bytes), with flags 0 (one stream, no concatenation) and no
// memory limit but s.memlimit for stopping. Returns XZ_OK (0) when a complete stream was decoded
// and its check matched, with *in_used the bytes it took and *out_len the
// bytes it produced; XZ_NO_MEMORY when liblzma ran out of memory or would
// need more than s.memlimit; XZ_FAILED for anything else (damage,
// truncation, more output than `cap`). One thread and no progress: liblzma's single-call decoder;
// otherwise its streaming decoder, threaded when s.threads > 1 (using fewer
// threads where they would need more than s.decoder_memory). Threads without
// progress try xz_decode_blocks (xz_parallel.h) first, with the same limit.
// Where the threads cannot have the memory they were allowed, the stream is
// decoded again on one thread. Every stream gives the same outcome on every
// path.
int xz_decompress(const unsigned char* in, size_t len, size_t* in_used, unsigned char* out, size_t cap,
                  size_t* out_len, const XzSettings& s);

// Starts liblzma's streaming decoder of one .xz stream (flags 0) in `strm`
// (LZMA_STREAM_INIT), for a caller that gives it the stream in pieces as
// they come: threaded when s.threads > 1 (using fewer threads where they
// would need more than s.decoder_memory), stopping where it would need more
// than s.memlimit. Returns XZ_OK, or XZ_NO_MEMORY or XZ_FAILED with
// nothing to end; the caller runs lzma_code and ends it with lzma_end.
int xz_stream_decoder(lzma_stream* strm, const XzSettings& s);
