#include "container/xz.h"

#include <lzma.h>

#include <algorithm>

#include "container/xz_blocks.h"
#include "container/xz_parallel.h"
#include "container/xz_pieces.h"
#include "container/xz_tuning.h"
#include "core/memory.h"

namespace {

// Input handed to liblzma's streaming decoder at a time: small enough that
// progress moves often, large enough that the calls cost nothing.
constexpr size_t DECODE_PIECE = size_t{256} << 10;
// While progress is shown, the threaded decoder returns to the caller at
// least this often (milliseconds) even when no block has finished, so the
// meter moves from the start; it does not change what it writes.
constexpr uint32_t PROGRESS_TIMEOUT_MS = 200;

uint64_t dict_size(uint32_t preset) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, preset)) return uint64_t{8} << 20;
    return opt.dict_size;
}

// Above 5 MiB a longer block buys little on tables but takes parallelism
// away: the threads run the blocks in order, so the last round leaves
// threads idle for up to a block's time, and each thread's buffers grow
// with its block. On the generated 1 GiB table at preset 6 blocks of 5 to
// 7.5 MiB against 8 to 12 MiB made the container 0.5 % larger (0.3 % above
// the one-thread container), for 0.2 GiB less memory and a shorter last
// round; at 4 to 6 MiB it was 0.6 % above. At preset 9 a table would
// otherwise need 64 MiB of text for a second block. The little that longer
// blocks buy is what presets 7 to 9 are for: their larger dictionaries let
// the minimum grow by 1 MiB a preset, so that each is smaller and slower than
// the one below (64 MiB table, preset 9 with every core: 5, 6 and 8 MiB gave
// 9.790, 9.780 and 9.766 MB in 11, 17 and 20 s); below 7 it stays at 5 MiB.
uint64_t block_min_cap(uint32_t preset) {
    const uint32_t level = preset & LZMA_PRESET_LEVEL_MASK;
    const uint64_t mib = level <= 6 ? 5 : level - 1;
    return mib << 20;
}

// A block ends at a section start once it holds at least one dictionary (a
// shorter block gives the match finder too little history); a block that
// would grow past one and a half times that inside a section is cut there
// into equal pieces, so that a table of a few dictionaries already keeps
// several threads busy. Measured on the generated tables (bench/results.md):
// +0.1 to +0.6 % in size for a many-fold speed-up.
uint64_t block_min(uint32_t preset) { return std::min<uint64_t>(dict_size(preset), block_min_cap(preset)); }
uint64_t section_max(uint32_t preset) { return block_min(preset) / 2 * 3; }

// The threaded coders take input far ahead of their threads: what the
// threads have finished is the progress (liblzma's count, which can dip for
// a moment while a block changes hands, so the largest one told is kept in
// *told). The encoder counts its input, the decoder its output: decoding
// takes time by the bytes it makes.
void report_done(const XzProgress& p, lzma_stream* strm, uint64_t* told, bool output) {
    if (p.fn == nullptr) return;
    uint64_t in = 0, out = 0;
    lzma_get_progress(strm, &in, &out);
    const uint64_t done = output ? out : in;
    if (done > *told) *told = done;
    p.fn(p.ctx, *told);
}

lzma_mt encoder_options(uint32_t preset, int threads) {
    lzma_mt mt{};
    mt.flags = 0;
    mt.threads = static_cast<uint32_t>(threads);
    mt.block_size = xz_block_max(preset);
    mt.timeout = 0;
    mt.preset = preset;
    mt.filters = nullptr;
    mt.check = LZMA_CHECK_CRC64;
    return mt;
}

lzma_mt decoder_options(int threads, uint64_t memory, uint64_t limit) {
    lzma_mt mt{};
    mt.flags = 0;
    mt.threads = static_cast<uint32_t>(threads);
    mt.timeout = 0;
    mt.memlimit_threading = memory;
    mt.memlimit_stop = limit;
    return mt;
}

} // namespace

uint64_t xz_block_max(uint32_t preset) { return section_max(preset); }

int xz_failure(int lzma_ret) {
    return lzma_ret == LZMA_MEM_ERROR || lzma_ret == LZMA_MEMLIMIT_ERROR ? XZ_NO_MEMORY : XZ_FAILED;
}

size_t xz_block_cuts(uint32_t preset, const uint64_t* starts, size_t nstarts, uint64_t len, uint64_t* cuts,
                     size_t cap) {
    const uint64_t lo = block_min(preset);
    const uint64_t hi = section_max(preset);
    size_t n = 0;
    uint64_t block = 0; // start of the block being filled
    auto cut = [&](uint64_t at) {
        if (at <= block || at >= len) return;
        if (n < cap) cuts[n++] = at;
        block = at;
    };
    for (size_t i = 0; i < nstarts; ++i) {
        const uint64_t a = starts[i];
        const uint64_t b = i + 1 < nstarts ? starts[i + 1] : len;
        if (a - block >= lo) cut(a);
        // What would make the block too long is cut into equal pieces.
        if (b - block > hi) {
            const uint64_t first = block;
            const uint64_t span = b - first;
            const uint64_t pieces = (span + hi - 1) / hi;
            for (uint64_t k = 1; k < pieces; ++k) cut(first + span * k / pieces);
        }
    }
    return n;
}

uint64_t xz_encoder_memusage(uint32_t preset, int threads) {
    lzma_mt mt = encoder_options(preset, threads);
    return lzma_stream_encoder_mt_memusage(&mt);
}

size_t xz_compress_bound(uint64_t len, size_t blocks) {
    if (len > SIZE_MAX) return 0;
    size_t bound = lzma_stream_buffer_bound(static_cast<size_t>(len));
    if (bound == 0 || blocks <= 1) return bound;
    // Each further block adds its header, padding, check and index record.
    const size_t per_block = 1024 + 64;
    if ((SIZE_MAX - bound) / per_block < blocks) return 0;
    return bound + blocks * per_block;
}

int xz_compress(const unsigned char* in, uint64_t len, const uint64_t* cuts, size_t ncuts, const uint8_t* tuning,
                unsigned char* out, size_t cap, size_t* out_len, const XzSettings& s) {
    // Cuts are the block layout, which the threaded encoder makes on any
    // count of threads, one too.
    const bool blocks = ncuts > 0 || s.threads > 1;
    // An encoder that would need more than the limit is not started.
    const int threads = s.threads > 1 ? s.threads : 1;
    const uint64_t need = blocks ? xz_encoder_memusage(s.preset, threads) : lzma_easy_encoder_memusage(s.preset);
    if (need > s.memlimit) return XZ_NO_MEMORY;
    if (!blocks && s.progress.fn != nullptr)
        return xz_compress_pieces(in, len, out, cap, out_len, s.preset, s.progress);
    if (!blocks) {
        *out_len = 0;
        lzma_ret ret = lzma_easy_buffer_encode(s.preset, LZMA_CHECK_CRC64, nullptr, in, static_cast<size_t>(len), out,
                                               out_len, cap);
        return ret == LZMA_OK ? XZ_OK : xz_failure(ret);
    }
    // The blocks are made on a pool of their own (xz_blocks.h), in the
    // layout of liblzma's threaded encoder.
    XzBlockPool* pool = xz_blocks_start(threads);
    if (pool == nullptr) return XZ_NO_MEMORY;
    XzBlockStream* stream = xz_blocks_submit(pool, in, len, cuts, ncuts, tuning, s.preset, s.release_input);
    int rc = XZ_NO_MEMORY;
    if (stream != nullptr) rc = xz_blocks_finish(pool, stream, out, cap, out_len, s.progress);
    xz_blocks_end(pool);
    return rc;
}

namespace {

// Starts liblzma's streaming decoder in `strm` on `threads` threads (1 or
// less: its one-thread decoder) with the settings' limits.
lzma_ret start_decoder(lzma_stream* strm, const XzSettings& s, int threads) {
    if (threads <= 1) return lzma_stream_decoder(strm, s.memlimit, 0);
    lzma_mt mt = decoder_options(threads, std::min(s.decoder_memory, s.memlimit), s.memlimit);
    if (s.progress.fn != nullptr) mt.timeout = PROGRESS_TIMEOUT_MS;
    return lzma_stream_decoder_mt(strm, &mt);
}

// The streaming decoder on `threads` threads (1: liblzma's one-thread
// decoder), with the single-call decoder's rules: the whole input is
// offered, the stream must end, and a decoder that can make no more progress
// (output full, input used up) has failed. Returns liblzma's last result,
// LZMA_STREAM_END for a whole stream; progress is told through *told, which
// only rises.
lzma_ret stream_decode(const unsigned char* in, size_t len, size_t* in_used, unsigned char* out, size_t cap,
                       size_t* out_len, const XzSettings& s, int threads, uint64_t* told) {
    *in_used = 0;
    *out_len = 0;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = start_decoder(&strm, s, threads);
    if (ret != LZMA_OK) {
        lzma_end(&strm);
        return ret;
    }
    strm.next_out = out;
    strm.avail_out = cap;
    size_t pos = 0;
    for (;;) {
        if (strm.avail_in == 0 && pos < len) {
            size_t piece = std::min(len - pos, DECODE_PIECE);
            strm.next_in = in + pos;
            strm.avail_in = piece;
            pos += piece;
        }
        ret = lzma_code(&strm, pos == len ? LZMA_FINISH : LZMA_RUN);
        if (ret != LZMA_OK) break;
        report_done(s.progress, &strm, told, true);
    }
    *in_used = static_cast<size_t>(strm.total_in);
    *out_len = static_cast<size_t>(strm.total_out);
    lzma_end(&strm);
    return ret;
}

int single_call_decode(const unsigned char* in, size_t len, size_t* in_used, unsigned char* out, size_t cap,
                       size_t* out_len, uint64_t limit) {
    uint64_t memlimit = limit;
    *in_used = 0;
    *out_len = 0;
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, in_used, len, out, out_len, cap);
    return ret == LZMA_OK ? XZ_OK : xz_failure(ret);
}

} // namespace

int xz_decompress(const unsigned char* in, size_t len, size_t* in_used, unsigned char* out, size_t cap,
                  size_t* out_len, const XzSettings& s) {
    if (s.threads <= 1 && s.progress.fn == nullptr)
        return single_call_decode(in, len, in_used, out, cap, out_len, s.memlimit);
    // Threads and no progress: a whole, intact stream is decoded block by
    // block straight into `out`, within the same memory limit; anything else
    // (a block that alone needs more, memory that cannot be had) takes the
    // streaming decoder, which gives the outcome.
    if (s.threads > 1 && s.progress.fn == nullptr &&
        xz_decode_blocks(in, len, out, cap, out_len, s.threads, std::min(s.decoder_memory, s.memlimit)) == 0) {
        *in_used = len;
        return XZ_OK;
    }
    uint64_t told = 0;
    lzma_ret ret = stream_decode(in, len, in_used, out, cap, out_len, s, s.threads, &told);
    // Memory that the threads could not have (an address-space limit below
    // the memory the limit counts on) is no verdict on the stream: one
    // thread, which needs the least, decodes it, so that the outcome is the
    // one without threads.
    if (ret == LZMA_MEM_ERROR && s.threads > 1) {
        if (s.progress.fn == nullptr) return single_call_decode(in, len, in_used, out, cap, out_len, s.memlimit);
        ret = stream_decode(in, len, in_used, out, cap, out_len, s, 1, &told);
    }
    return ret == LZMA_STREAM_END ? XZ_OK : xz_failure(ret);
}

int xz_stream_decoder(lzma_stream* strm, const XzSettings& s) {
    const lzma_ret ret = start_decoder(strm, s, s.threads);
    return ret == LZMA_OK ? XZ_OK : xz_failure(ret);
}
