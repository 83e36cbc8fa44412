// The block encoder's pool: worker threads that take blocks from one queue
// in the order they were submitted, and the layout of each stream from its
// blocks. Who owns what is set out in xz_blocks.h.
#include "container/xz_blocks.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "container/xz_tuning.h"
#include "core/memory.h"
#include "core/workers.h"

namespace {

// A block is fed to its encoder in pieces of this size, so that the stream's
// progress moves while it is made (the bytes do not depend on the pieces).
constexpr size_t FEED_PIECE = size_t{1} << 20;
// How often a caller waiting in xz_blocks_finish tells its progress.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(200);

struct Block {
    uint64_t start = 0, len = 0;
    uint8_t tuning = XZ_TUNE_PRESET;
    unsigned char* bytes = nullptr; // header, data, padding and check
    size_t total = 0;               // bytes in `bytes`
    lzma_vli unpadded = 0;          // for the index
    int status = XZ_OK;
    bool made = false; // under the pool's lock
};

} // namespace

struct XzBlockStream {
    const unsigned char* in = nullptr;
    uint64_t len = 0;
    uint32_t preset = 0;
    bool release_input = false;
    uint64_t block_max = 0;
    Block* blocks = nullptr;
    size_t count = 0;
    // Under the pool's lock: the next block to hand out, the blocks made,
    // and the stream queued behind this one while it has blocks to hand out.
    // With release_input, the text before `released` has been handed back:
    // the whole pages before the end of the blocks made from the first on.
    size_t next = 0;
    size_t done = 0;
    size_t prefix = 0;
    uint64_t released = 0;
    XzBlockStream* behind = nullptr;
    std::atomic<uint64_t> made{0}; // text bytes taken by the encoders, for progress
};

struct XzBlockPool {
    std::mutex lock;
    std::condition_variable work;     // a stream was queued, or stop
    std::condition_variable finished; // a block was made
    // The streams with blocks still to hand out, in the order submitted.
    XzBlockStream* first = nullptr;
    XzBlockStream* last = nullptr;
    bool stop = false;
    pthread_t* threads = nullptr;
    int nthreads = 0;
};

namespace {

// The LZMA2 chain of a block with `tuning`, for `preset`.
struct Chain {
    lzma_options_lzma opt{};
    lzma_filter filters[2]{};
};

bool chain_of(uint32_t preset, uint8_t tuning, Chain* c) {
    if (xz_tuned_options(preset, tuning, &c->opt) != 0) return false;
    c->filters[0] = lzma_filter{LZMA_FILTER_LZMA2, &c->opt};
    c->filters[1] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
    return true;
}

// Makes block `b` of `s` with the worker's encoder `strm` and scratch room.
// The block header is sized for the largest block and its bound, as
// liblzma's threaded encoder sizes it before it knows the block, and
// written with the sizes once the block is made.
int make_block(XzBlockStream* s, Block* b, lzma_stream* strm, Room* scratch) {
    Chain chain;
    if (!chain_of(s->preset, b->tuning, &chain)) return XZ_FAILED;
    const uint64_t bound = lzma_block_buffer_bound(static_cast<size_t>(s->block_max));
    lzma_block opts{};
    opts.version = 0;
    opts.check = LZMA_CHECK_CRC64;
    opts.compressed_size = bound;
    opts.uncompressed_size = s->block_max;
    opts.filters = chain.filters;
    if (lzma_block_header_size(&opts) != LZMA_OK) return XZ_FAILED;
    if (bound > SIZE_MAX || !room_reserve(scratch, bound)) return XZ_NO_MEMORY;
    lzma_ret ret = lzma_block_encoder(strm, &opts);
    if (ret != LZMA_OK) return xz_failure(ret);
    const unsigned char* in = s->in + b->start;
    strm->next_out = scratch->data + opts.header_size;
    strm->avail_out = static_cast<size_t>(bound) - opts.header_size;
    uint64_t pos = 0;
    for (;;) {
        if (strm->avail_in == 0 && pos < b->len) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(b->len - pos, FEED_PIECE));
            strm->next_in = in + pos;
            strm->avail_in = piece;
            pos += piece;
            s->made.fetch_add(piece, std::memory_order_relaxed);
        }
        ret = lzma_code(strm, pos == b->len ? LZMA_FINISH : LZMA_RUN);
        if (ret != LZMA_OK) break;
        if (strm->avail_out == 0) break;
    }
    if (ret != LZMA_STREAM_END) {
        // A block that does not fit its bound (which never comes from
        // LZMA2's own chunks) is stored as the threaded encoder stores it.
        if (ret != LZMA_OK) return xz_failure(ret);
        size_t out_pos = 0;
        opts.compressed_size = bound;
        opts.uncompressed_size = s->block_max;
        if (lzma_block_uncomp_encode(&opts, in, static_cast<size_t>(b->len), scratch->data, &out_pos,
                                     static_cast<size_t>(bound)) != LZMA_OK)
            return XZ_FAILED;
        b->total = out_pos;
    } else {
        if (lzma_block_header_encode(&opts, scratch->data) != LZMA_OK) return XZ_FAILED;
        b->total = static_cast<size_t>(lzma_block_total_size(&opts));
    }
    b->unpadded = lzma_block_unpadded_size(&opts);
    b->bytes = static_cast<unsigned char*>(std::malloc(b->total));
    if (b->bytes == nullptr) return XZ_NO_MEMORY;
    std::memcpy(b->bytes, scratch->data, b->total);
    return XZ_OK;
}

// Marks block `b` of `s` made (under the pool's lock) and returns the
// stretch [*from, *to) of the text that may now be handed back: from what
// was handed back before to the last whole page before the end of the
// blocks made without a gap from the first. Each stretch goes to one worker.
void mark_made(XzBlockStream* s, Block* b, uint64_t* from, uint64_t* to) {
    b->made = true;
    ++s->done;
    *from = *to = 0;
    if (!s->release_input) return;
    while (s->prefix < s->count && s->blocks[s->prefix].made) ++s->prefix;
    const Block& last = s->blocks[s->prefix - (s->prefix > 0 ? 1 : 0)];
    const uint64_t end = s->prefix > 0 ? last.start + last.len : 0;
    const uintptr_t base = reinterpret_cast<uintptr_t>(s->in);
    const uint64_t page_end = ((base + end) & ~(uintptr_t{HUGE_PAGE} - 1)) - base;
    if (end == s->len || page_end > s->released) {
        *from = s->released;
        *to = end == s->len ? end : page_end;
        s->released = *to;
    }
}

void* worker_main(void* arg) {
    auto* pool = static_cast<XzBlockPool*>(arg);
    lzma_stream strm = LZMA_STREAM_INIT;
    Room scratch;
    for (;;) {
        XzBlockStream* s = nullptr;
        Block* b = nullptr;
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            pool->work.wait(hold, [&] { return pool->stop || pool->first != nullptr; });
            if (pool->first == nullptr) break;
            s = pool->first;
            b = &s->blocks[s->next++];
            if (s->next == s->count) {
                pool->first = s->behind;
                if (pool->first == nullptr) pool->last = nullptr;
            }
        }
        b->status = make_block(s, b, &strm, &scratch);
        uint64_t from = 0, to = 0;
        {
            std::lock_guard<std::mutex> hold(pool->lock);
            mark_made(s, b, &from, &to);
        }
        if (to > from) release_pages(const_cast<unsigned char*>(s->in) + from, static_cast<size_t>(to - from));
        pool->finished.notify_all();
    }
    lzma_end(&strm);
    std::free(scratch.data);
    return nullptr;
}

// Waits until every block of `s` is made, telling `progress` now and then.
void wait_for_blocks(XzBlockPool* pool, XzBlockStream* s, XzProgress progress) {
    std::unique_lock<std::mutex> hold(pool->lock);
    while (s->done < s->count) {
        pool->finished.wait_for(hold, PROGRESS_EVERY);
        if (progress.fn != nullptr) {
            hold.unlock();
            progress.fn(progress.ctx, s->made.load(std::memory_order_relaxed));
            hold.lock();
        }
    }
}

void free_stream(XzBlockStream* s) {
    for (size_t b = 0; b < s->count; ++b) std::free(s->blocks[b].bytes);
    std::free(s->blocks);
    delete s;
}

// The blocks of a text of `len` bytes cut at `cuts`: each cut ends one, and a
// block that would be longer than `most` ends there, as the threaded encoder
// ends it. Counts them when `blocks` is null.
size_t lay_blocks(uint64_t len, const uint64_t* cuts, size_t ncuts, const uint8_t* tuning, uint64_t most,
                  Block* blocks) {
    size_t n = 0;
    uint64_t start = 0;
    for (size_t k = 0; k <= ncuts; ++k) {
        const uint64_t end = k < ncuts ? cuts[k] : len;
        const uint8_t tune = tuning != nullptr ? tuning[k] : uint8_t{XZ_TUNE_PRESET};
        while (start < end) {
            const uint64_t piece = std::min(end - start, most);
            if (blocks != nullptr) blocks[n] = Block{start, piece, tune};
            ++n;
            start += piece;
        }
    }
    return n;
}

} // namespace

XzBlockPool* xz_blocks_start(int threads) {
    auto* pool = new (std::nothrow) XzBlockPool;
    if (pool == nullptr) return nullptr;
    pool->nthreads = crew_start(threads, worker_main, pool, &pool->threads);
    if (pool->nthreads == 0) {
        delete pool;
        return nullptr;
    }
    return pool;
}

void xz_blocks_end(XzBlockPool* pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->stop = true;
    }
    pool->work.notify_all();
    crew_join(pool->threads, pool->nthreads);
    delete pool;
}

XzBlockStream* xz_blocks_submit(XzBlockPool* pool, const unsigned char* in, uint64_t len, const uint64_t* cuts,
                                size_t ncuts, const uint8_t* tuning, uint32_t preset, bool release_input) {
    auto* s = new (std::nothrow) XzBlockStream;
    if (s == nullptr) return nullptr;
    s->in = in;
    s->len = len;
    s->preset = preset;
    s->release_input = release_input;
    s->block_max = xz_block_max(preset);
    s->count = lay_blocks(len, cuts, ncuts, tuning, s->block_max, nullptr);
    if (s->count > 0) {
        s->blocks = static_cast<Block*>(std::calloc(s->count, sizeof(Block)));
        if (s->blocks == nullptr) {
            delete s;
            return nullptr;
        }
        lay_blocks(len, cuts, ncuts, tuning, s->block_max, s->blocks);
        std::lock_guard<std::mutex> hold(pool->lock);
        if (pool->last != nullptr) pool->last->behind = s;
        else pool->first = s;
        pool->last = s;
    }
    pool->work.notify_all();
    return s;
}

int xz_blocks_finish(XzBlockPool* pool, XzBlockStream* s, unsigned char* out, size_t cap, size_t* out_len,
                     XzProgress progress) {
    wait_for_blocks(pool, s, progress);
    int rc = XZ_OK;
    for (size_t k = 0; k < s->count; ++k) {
        if (const Block& b = s->blocks[k]; b.status != XZ_OK) {
            rc = b.status;
            break;
        }
    }
    lzma_index* index = rc == XZ_OK ? lzma_index_init(nullptr) : nullptr;
    if (rc == XZ_OK && index == nullptr) rc = XZ_NO_MEMORY;
    size_t pos = 0;
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    if (rc == XZ_OK && (cap < LZMA_STREAM_HEADER_SIZE || lzma_stream_header_encode(&flags, out) != LZMA_OK))
        rc = XZ_FAILED;
    pos = LZMA_STREAM_HEADER_SIZE;
    for (size_t k = 0; k < s->count && rc == XZ_OK; ++k) {
        const Block& b = s->blocks[k];
        if (cap - pos < b.total) {
            rc = XZ_FAILED;
            break;
        }
        std::memcpy(out + pos, b.bytes, b.total);
        pos += b.total;
        const lzma_ret r = lzma_index_append(index, nullptr, b.unpadded, b.len);
        if (r != LZMA_OK) rc = xz_failure(r);
    }
    if (rc == XZ_OK) {
        if (lzma_index_buffer_encode(index, out, &pos, cap) != LZMA_OK) rc = XZ_FAILED;
        flags.backward_size = lzma_index_size(index);
        if (rc == XZ_OK && (cap - pos < LZMA_STREAM_HEADER_SIZE || lzma_stream_footer_encode(&flags, out + pos) != LZMA_OK))
            rc = XZ_FAILED;
        pos += LZMA_STREAM_HEADER_SIZE;
    }
    lzma_index_end(index, nullptr);
    if (rc == XZ_OK) {
        *out_len = pos;
        if (progress.fn != nullptr) progress.fn(progress.ctx, s->len);
    }
    free_stream(s);
    return rc;
}

void xz_blocks_drop(XzBlockPool* pool, XzBlockStream* stream) {
    wait_for_blocks(pool, stream, XzProgress{nullptr, nullptr});
    free_stream(stream);
}
