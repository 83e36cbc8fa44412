#include "container/xz.h"

#include <lzma.h>

#include <algorithm>

#include "container/xz_parallel.h"
#include "container/xz_pieces.h"
#include "container/xz_tuning.h"
#include "core/memory.h"

namespace {

// Input handed to liblzma's streaming calls at a time: small enough that
// progress moves often, large enough that the calls cost nothing.
constexpr size_t ENCODE_PIECE = size_t{1} << 20;
constexpr size_t DECODE_PIECE = size_t{256} << 10;
// While progress is shown, the threaded coders return to the caller at
// least this often (milliseconds) even when no block has finished, so the
// meter moves from the start; it does not change what they write.
constexpr uint32_t PROGRESS_TIMEOUT_MS = 200;
// The threaded encoder's input is handed back in steps of whole huge pages.
constexpr uint64_t RELEASE_STEP = uint64_t{2} << 20;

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

// A filter chain of one LZMA2 filter with a block's tuned options.
struct TunedChain {
    lzma_options_lzma opt;
    lzma_filter chain[2];
};

int tuned_chain(uint32_t preset, uint8_t tuning, TunedChain* c) {
    if (xz_tuned_options(preset, tuning, &c->opt) != 0) return -1;
    c->chain[0] = lzma_filter{LZMA_FILTER_LZMA2, &c->opt};
    c->chain[1] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
    return 0;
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
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_mt mt = encoder_options(s.preset, threads);
    if (s.progress.fn != nullptr) mt.timeout = PROGRESS_TIMEOUT_MS;
    TunedChain first;
    if (tuning != nullptr) {
        if (tuned_chain(s.preset, tuning[0], &first) != 0) return XZ_FAILED;
        mt.filters = first.chain;
    }
    lzma_ret ret = lzma_stream_encoder_mt(&strm, &mt);
    if (ret != LZMA_OK) {
        lzma_end(&strm);
        return xz_failure(ret);
    }
    strm.next_out = out;
    strm.avail_out = cap;
    uint64_t pos = 0;
    uint64_t told = 0;
    uint64_t released = 0; // input before this has been handed back
    size_t next_cut = 0;
    // Feeds the input in pieces; at each cut the block is ended with a full
    // barrier, and at the end the stream is finished.
    for (;;) {
        const uint64_t stop = next_cut < ncuts ? cuts[next_cut] : len;
        lzma_action action = LZMA_RUN;
        if (strm.avail_in == 0) {
            if (pos == stop) {
                action = next_cut < ncuts ? LZMA_FULL_BARRIER : LZMA_FINISH;
            } else {
                uint64_t piece = std::min<uint64_t>(stop - pos, ENCODE_PIECE);
                strm.next_in = in + pos;
                strm.avail_in = static_cast<size_t>(piece);
                pos += piece;
            }
        }
        if (action == LZMA_RUN) {
            ret = lzma_code(&strm, LZMA_RUN);
        } else {
            // A barrier or the end: run the action until liblzma is done.
            do {
                ret = lzma_code(&strm, action);
                report_done(s.progress, &strm, &told, false);
            } while (ret == LZMA_OK && strm.avail_out > 0);
            if (action == LZMA_FULL_BARRIER && ret == LZMA_STREAM_END) {
                ++next_cut;
                ret = LZMA_OK;
                // Between blocks the encoder takes the next block's options.
                if (tuning != nullptr && tuning[next_cut] != tuning[next_cut - 1]) {
                    TunedChain next;
                    if (tuned_chain(s.preset, tuning[next_cut], &next) != 0 ||
                        lzma_filters_update(&strm, next.chain) != LZMA_OK)
                        ret = LZMA_PROG_ERROR;
                }
            }
        }
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK || strm.avail_out == 0) {
            lzma_end(&strm);
            return ret != LZMA_OK ? xz_failure(ret) : XZ_FAILED;
        }
        const uint64_t taken = pos - strm.avail_in;
        if (s.release_input && taken - released >= RELEASE_STEP) {
            release_pages(const_cast<unsigned char*>(in) + released, static_cast<size_t>(taken - released));
            // Up to the last whole page handed back; the rest goes next time.
            released = taken - (reinterpret_cast<uintptr_t>(in + taken) & (RELEASE_STEP - 1));
        }
        report_done(s.progress, &strm, &told, false);
    }
    *out_len = cap - strm.avail_out;
    lzma_end(&strm);
    return XZ_OK;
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
