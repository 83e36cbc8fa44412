// The blocks of an .xz stream decoded on threads.
//
// liblzma's threaded decoder decodes each block into a buffer of its own and
// the calling thread copies every byte from there into the output, into
// fresh pages. Here the index says where every block lies, so each thread
// decodes its blocks straight into their place, and nothing is copied.
//
// The index is read where it lies, twice: once on the calling thread to
// check it whole (every record, the padding, the CRC32, that the blocks fill
// the stream up to it and fit the output), then record by record as the
// threads take blocks. Nothing is stored per record, so an index of millions
// of records that no block backs costs no memory: the first block it names
// fails and the decoding stops.
//
// Who owns what: the input is read by every thread and written by none;
// block i's part of the output is written only by the thread that took
// record i from the cursor; the cursor, the memory in use and the failure
// flag belong to the mutex, and every thread reads and writes them only
// while holding it.
#include "container/xz_parallel.h"

#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "core/workers.h"

namespace {

// The unpadded sizes an index record may give.
constexpr uint64_t UNPADDED_MIN = 5;
constexpr uint64_t UNPADDED_MAX = LZMA_VLI_MAX & ~LZMA_VLI_C(3);

using BlockPlace = XzBlockPlace;

// The index read one record at a time, in the stream's own bytes.
struct IndexCursor {
    size_t pos;      // the next record's first byte
    size_t end;      // where the index ends (after its CRC32)
    uint64_t left;   // records not read yet
    uint64_t in_at;  // where the next record's block starts
    uint64_t out_at; // where its output starts
};

bool read_vli(const unsigned char* in, IndexCursor* c, uint64_t* v) {
    return lzma_vli_decode(v, nullptr, in, &c->pos, c->end) == LZMA_OK;
}

// Reads the next record into *b, checked to lie before `blocks_end` in the
// stream and inside `cap` bytes of output; false when there is none or it
// does not.
bool next_place(const unsigned char* in, IndexCursor* c, uint64_t blocks_end, uint64_t cap, BlockPlace* b) {
    uint64_t unpadded = 0, size = 0;
    if (c->left == 0 || !read_vli(in, c, &unpadded) || !read_vli(in, c, &size)) return false;
    if (unpadded < UNPADDED_MIN || unpadded > UNPADDED_MAX) return false;
    const uint64_t total = (unpadded + 3) & ~uint64_t{3};
    if (total > blocks_end - c->in_at || size > cap - c->out_at) return false;
    *b = BlockPlace{c->in_at, total, unpadded, c->out_at, size};
    c->in_at += total;
    c->out_at += size;
    --c->left;
    return true;
}

// Checks the index in in[start, end) whole: its indicator and record count,
// records whose blocks fill the stream from its header up to `start` and
// whose output fits in `cap`, zero padding and its CRC32. On success *first
// is the cursor at the first record and *out_total the output size.
bool index_intact(const unsigned char* in, size_t start, size_t end, uint64_t cap, IndexCursor* first,
                  uint64_t* out_total) {
    IndexCursor c{start, end, 0, LZMA_STREAM_HEADER_SIZE, 0};
    if (c.pos == c.end || in[c.pos++] != 0x00 || !read_vli(in, &c, &c.left)) return false;
    *first = c;
    BlockPlace b;
    while (c.left > 0) {
        if (!next_place(in, &c, start, cap, &b)) return false;
    }
    if (c.in_at != start) return false;
    for (size_t pad = (4 - (c.pos - start) % 4) % 4; pad > 0; --pad) {
        if (c.pos == end || in[c.pos++] != 0x00) return false;
    }
    if (end - c.pos != 4) return false;
    const uint32_t crc = lzma_crc32(in + start, c.pos - start, 0);
    for (int i = 0; i < 4; ++i) {
        if (in[c.pos + static_cast<size_t>(i)] != ((crc >> (8 * i)) & 0xFF)) return false;
    }
    *out_total = c.out_at;
    return true;
}

// Reads the header of block `b` into *block (its filters into `filters`,
// which the caller frees with lzma_filters_free) and holds its sizes against
// the index record. False when they disagree.
bool open_block(const unsigned char* in, lzma_check check, const BlockPlace& b, lzma_block* block,
                lzma_filter* filters) {
    const unsigned char* p = in + b.in_at;
    filters[0].id = LZMA_VLI_UNKNOWN;
    if (p[0] == 0x00) return false; // the index indicator, not a block
    *block = lzma_block{};
    block->version = 1;
    block->check = check;
    block->filters = filters;
    block->header_size = lzma_block_header_size_decode(p[0]);
    if (block->header_size > b.total) return false;
    if (lzma_block_header_decode(block, nullptr, p) != LZMA_OK) return false;
    const bool ok = lzma_block_compressed_size(block, b.unpadded) == LZMA_OK &&
                    (block->uncompressed_size == LZMA_VLI_UNKNOWN || block->uncompressed_size == b.size);
    block->uncompressed_size = b.size;
    return ok;
}

// Decodes the opened block whole at its place; every size and the check
// are verified by liblzma's block decoder.
bool decode_opened(const unsigned char* in, lzma_block* block, const BlockPlace& b, unsigned char* out) {
    size_t in_pos = static_cast<size_t>(b.in_at) + block->header_size;
    size_t out_pos = static_cast<size_t>(b.out_at);
    return lzma_block_buffer_decode(block, nullptr, in, &in_pos, static_cast<size_t>(b.in_at + b.total), out,
                                    &out_pos, static_cast<size_t>(b.out_at + b.size)) == LZMA_OK &&
           in_pos == b.in_at + b.total && out_pos == b.out_at + b.size;
}

} // namespace

// One stream whose blocks the pool decodes.
struct XzDecodeJob {
    const unsigned char* in = nullptr;
    unsigned char* out = nullptr;
    lzma_check check = LZMA_CHECK_NONE;
    uint64_t blocks_end = 0; // where the index starts
    uint64_t cap = 0;
    uint64_t total = 0;      // the bytes it decodes to
    // Under the pool's lock: the records not handed out yet, the blocks
    // being decoded, whether one failed, and the stream queued behind.
    IndexCursor cursor{};
    uint64_t busy = 0;
    bool failed = false;
    XzDecodeJob* behind = nullptr;
};

struct XzDecodePool {
    uint64_t limit = 0; // what the blocks' decoders may declare in all
    std::mutex m;
    std::condition_variable work; // a stream was queued, memory was given back, or stop
    std::condition_variable done; // a block ended
    XzDecodeJob* first = nullptr; // the streams with records to hand out, in order
    XzDecodeJob* last = nullptr;
    uint64_t in_use = 0; // declared by the blocks being decoded
    bool stop = false;
    pthread_t* threads = nullptr;
    int nthreads = 0;
};

namespace {

// Takes `job` off the queue (under the lock).
void unqueue(XzDecodePool* pool, XzDecodeJob* job) {
    XzDecodeJob** at = &pool->first;
    XzDecodeJob* before = nullptr;
    while (*at != nullptr && *at != job) {
        before = *at;
        at = &(*at)->behind;
    }
    if (*at == nullptr) return;
    *at = job->behind;
    if (pool->last == job) pool->last = before;
    job->behind = nullptr;
}

// Waits until `need` more fits within the limit beside the blocks in
// progress; false at once when it never can, or when the block's stream
// has failed.
bool take_memory(XzDecodePool* pool, XzDecodeJob* job, uint64_t need) {
    if (need > pool->limit) return false;
    std::unique_lock<std::mutex> lock(pool->m);
    pool->work.wait(lock, [&] { return job->failed || need <= pool->limit - pool->in_use; });
    if (job->failed) return false;
    pool->in_use += need;
    return true;
}

void give_memory(XzDecodePool* pool, uint64_t need) {
    {
        std::lock_guard<std::mutex> lock(pool->m);
        pool->in_use -= need;
    }
    pool->work.notify_all();
}

// Decodes one block at its place within the pool's memory.
bool decode_block(XzDecodePool* pool, XzDecodeJob* job, const BlockPlace& b) {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block;
    bool ok = open_block(job->in, job->check, b, &block, filters);
    const uint64_t need = ok ? lzma_raw_decoder_memusage(filters) : 0;
    ok = ok && take_memory(pool, job, need);
    if (ok) {
        ok = decode_opened(job->in, &block, b, job->out);
        give_memory(pool, need);
    }
    lzma_filters_free(filters, nullptr);
    return ok;
}

void* worker(void* arg) {
    auto* pool = static_cast<XzDecodePool*>(arg);
    for (;;) {
        XzDecodeJob* job = nullptr;
        BlockPlace b;
        bool placed = false;
        {
            std::unique_lock<std::mutex> lock(pool->m);
            pool->work.wait(lock, [&] { return pool->stop || pool->first != nullptr; });
            if (pool->first == nullptr) break;
            job = pool->first;
            // Cannot fail after index_intact; refused all the same.
            placed = next_place(job->in, &job->cursor, job->blocks_end, job->cap, &b);
            if (!placed) job->failed = true;
            if (!placed || job->cursor.left == 0) unqueue(pool, job);
            if (placed) ++job->busy;
        }
        bool ok = placed && decode_block(pool, job, b);
        {
            std::lock_guard<std::mutex> lock(pool->m);
            if (placed) --job->busy;
            if (!ok && !job->failed) {
                // The rest of a failed stream is not decoded.
                job->failed = true;
                unqueue(pool, job);
            }
        }
        pool->done.notify_all();
        if (!ok) pool->work.notify_all();
    }
    return nullptr;
}

// The stream's header and footer, which must agree and name a check liblzma
// knows, and its index checked whole (index_intact): *first is the cursor at
// the first record, *check the stream's check.
bool stream_intact(const unsigned char* in, size_t len, uint64_t cap, IndexCursor* first, uint64_t* total,
                   lzma_check* check, size_t* index_start) {
    if (len < 2 * LZMA_STREAM_HEADER_SIZE) return false;
    lzma_stream_flags head, foot;
    if (lzma_stream_header_decode(&head, in) != LZMA_OK ||
        lzma_stream_footer_decode(&foot, in + len - LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
        lzma_stream_flags_compare(&head, &foot) != LZMA_OK || !lzma_check_is_supported(head.check))
        return false;
    const size_t index_end = len - LZMA_STREAM_HEADER_SIZE;
    if (foot.backward_size > index_end - LZMA_STREAM_HEADER_SIZE) return false;
    *index_start = index_end - static_cast<size_t>(foot.backward_size);
    *check = head.check;
    return index_intact(in, *index_start, index_end, cap, first, total);
}

} // namespace

XzDecodePool* xz_decoders_start(int threads, uint64_t memory) {
    auto* pool = new (std::nothrow) XzDecodePool;
    if (pool == nullptr) return nullptr;
    pool->limit = memory;
    pool->nthreads = crew_start(std::clamp(threads, 1, WORKERS_MAX), worker, pool, &pool->threads);
    if (pool->nthreads == 0) {
        delete pool;
        return nullptr;
    }
    return pool;
}

void xz_decoders_end(XzDecodePool* pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(pool->m);
        pool->stop = true;
    }
    pool->work.notify_all();
    crew_join(pool->threads, pool->nthreads);
    delete pool;
}

namespace {

// The job of the stream that fills exactly `len` bytes at `in`, checked
// whole (stream_intact), not yet queued; null when the checks refuse it or
// memory runs out.
XzDecodeJob* job_of(const unsigned char* in, size_t len, unsigned char* out, size_t cap) {
    IndexCursor first{};
    uint64_t total = 0;
    lzma_check check = LZMA_CHECK_NONE;
    size_t index_start = 0;
    if (!stream_intact(in, len, cap, &first, &total, &check, &index_start)) return nullptr;
    auto* job = new (std::nothrow) XzDecodeJob;
    if (job == nullptr) return nullptr;
    job->in = in;
    job->out = out;
    job->check = check;
    job->blocks_end = index_start;
    job->cap = cap;
    job->total = total;
    job->cursor = first;
    return job;
}

// Queues the blocks of `job` behind those of the streams queued before.
void queue_job(XzDecodePool* pool, XzDecodeJob* job) {
    if (job->cursor.left == 0) return;
    {
        std::lock_guard<std::mutex> lock(pool->m);
        if (pool->last != nullptr) pool->last->behind = job;
        else pool->first = job;
        pool->last = job;
    }
    pool->work.notify_all();
}

} // namespace

XzDecodeJob* xz_decoders_submit(XzDecodePool* pool, const unsigned char* in, size_t len, unsigned char* out,
                                size_t cap) {
    XzDecodeJob* job = job_of(in, len, out, cap);
    if (job != nullptr) queue_job(pool, job);
    return job;
}

int xz_decoders_finish(XzDecodePool* pool, XzDecodeJob* job, size_t* out_len) {
    bool failed = false;
    {
        std::unique_lock<std::mutex> lock(pool->m);
        pool->done.wait(lock, [&] { return job->busy == 0 && (job->failed || job->cursor.left == 0); });
        unqueue(pool, job);
        failed = job->failed;
    }
    if (!failed) *out_len = static_cast<size_t>(job->total);
    delete job;
    return failed ? -1 : 0;
}

int xz_decode_blocks(const unsigned char* in, size_t len, unsigned char* out, size_t cap, size_t* out_len,
                     int threads, uint64_t memory) {
    // A pool of its own, of no more threads than the stream has blocks.
    XzDecodeJob* job = job_of(in, len, out, cap);
    if (job == nullptr) return -1;
    const uint64_t most = static_cast<uint64_t>(std::clamp(threads, 1, WORKERS_MAX));
    const uint64_t blocks = std::max<uint64_t>(1, job->cursor.left);
    XzDecodePool* pool = xz_decoders_start(static_cast<int>(std::min(blocks, most)), memory);
    if (pool == nullptr) {
        delete job;
        return -1;
    }
    queue_job(pool, job);
    const int rc = xz_decoders_finish(pool, job, out_len);
    xz_decoders_end(pool);
    return rc;
}

int xz_block_places(const unsigned char* in, size_t len, GrowArray<XzBlockPlace>* places, lzma_check* check,
                    uint64_t* out_total) {
    IndexCursor c{};
    size_t index_start = 0;
    if (!stream_intact(in, len, UINT64_MAX, &c, out_total, check, &index_start)) return -1;
    if (!places->reserve(c.left)) return -1;
    BlockPlace b;
    while (c.left > 0) {
        if (!next_place(in, &c, index_start, UINT64_MAX, &b) || !places->push(b)) return -1;
    }
    return 0;
}

int xz_decode_block(const unsigned char* in, lzma_check check, const XzBlockPlace& b, unsigned char* out) {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block;
    const bool ok = open_block(in, check, b, &block, filters) && decode_opened(in, &block, b, out);
    lzma_filters_free(filters, nullptr);
    return ok ? 0 : -1;
}

int xz_reader_open(XzBlockReader* r, const unsigned char* in, lzma_check check, const XzBlockPlace& b) {
    *r = XzBlockReader{};
    r->place = b;
    if (!open_block(in, check, b, &r->block, r->filters) || lzma_block_decoder(&r->strm, &r->block) != LZMA_OK) {
        xz_reader_close(r);
        return -1;
    }
    r->open = true;
    r->strm.next_in = in + b.in_at + r->block.header_size;
    r->strm.avail_in = static_cast<size_t>(b.total - r->block.header_size);
    return 0;
}

int xz_reader_to(XzBlockReader* r, uint64_t upto, unsigned char* out) {
    if (!r->open || upto > r->place.size) return -1;
    r->strm.next_out = out + r->place.out_at + r->done;
    r->strm.avail_out = static_cast<size_t>(upto > r->done ? upto - r->done : 0);
    // The decoder stops once the output is full, or at the block's end.
    while (r->strm.avail_out > 0) {
        const lzma_ret ret = lzma_code(&r->strm, LZMA_RUN);
        if (ret != LZMA_OK || (r->strm.avail_in == 0 && r->strm.avail_out > 0)) {
            if (ret == LZMA_STREAM_END && r->strm.avail_out == 0) break;
            return -1;
        }
    }
    r->done = std::max(r->done, upto);
    return 0;
}

void xz_reader_close(XzBlockReader* r) {
    lzma_end(&r->strm);
    lzma_filters_free(r->filters, nullptr);
    r->filters[0].id = LZMA_VLI_UNKNOWN;
    r->open = false;
}
