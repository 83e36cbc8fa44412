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
#include <mutex>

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

struct Run {
    const unsigned char* in = nullptr;
    unsigned char* out = nullptr;
    lzma_check check = LZMA_CHECK_NONE;
    uint64_t blocks_end = 0; // where the index starts
    uint64_t cap = 0;
    uint64_t limit = 0;      // what the blocks' decoders may declare in all

    std::mutex m;
    std::condition_variable room; // told when memory is given back or a block failed
    IndexCursor cursor{};         // under m
    uint64_t in_use = 0;          // under m: declared by the blocks being decoded
    bool failed = false;          // under m
};

void fail(Run* run) {
    {
        std::lock_guard<std::mutex> lock(run->m);
        run->failed = true;
    }
    run->room.notify_all();
}

// Waits until `need` more fits within the limit beside the blocks in
// progress; false at once when it never can, or when a block has failed.
bool take_memory(Run* run, uint64_t need) {
    if (need > run->limit) return false;
    std::unique_lock<std::mutex> lock(run->m);
    run->room.wait(lock, [&] { return run->failed || need <= run->limit - run->in_use; });
    if (run->failed) return false;
    run->in_use += need;
    return true;
}

void give_memory(Run* run, uint64_t need) {
    {
        std::lock_guard<std::mutex> lock(run->m);
        run->in_use -= need;
    }
    run->room.notify_all();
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

// Decodes one block at its place within the run's memory.
bool decode_block(Run* run, const BlockPlace& b) {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block;
    bool ok = open_block(run->in, run->check, b, &block, filters);
    const uint64_t need = ok ? lzma_raw_decoder_memusage(filters) : 0;
    ok = ok && take_memory(run, need);
    if (ok) {
        ok = decode_opened(run->in, &block, b, run->out);
        give_memory(run, need);
    }
    lzma_filters_free(filters, nullptr);
    return ok;
}

void* worker(void* arg) {
    auto* run = static_cast<Run*>(arg);
    for (;;) {
        BlockPlace b;
        {
            std::lock_guard<std::mutex> lock(run->m);
            if (run->failed || run->cursor.left == 0) break;
            if (!next_place(run->in, &run->cursor, run->blocks_end, run->cap, &b)) {
                run->failed = true; // cannot happen after index_intact; refused all the same
                break;
            }
        }
        if (!decode_block(run, b)) {
            fail(run);
            break;
        }
    }
    return nullptr;
}

} // namespace

namespace {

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

int xz_decode_blocks(const unsigned char* in, size_t len, unsigned char* out, size_t cap, size_t* out_len,
                     int threads, uint64_t memory) {
    IndexCursor first{};
    uint64_t total = 0;
    lzma_check check = LZMA_CHECK_NONE;
    size_t index_start = 0;
    if (!stream_intact(in, len, cap, &first, &total, &check, &index_start)) return -1;

    Run run;
    run.in = in;
    run.out = out;
    run.check = check;
    run.blocks_end = index_start;
    run.cap = cap;
    run.limit = memory;
    run.cursor = first;
    const uint64_t most = static_cast<uint64_t>(std::clamp(threads, 1, WORKERS_MAX));
    if (first.left > 0) run_on_threads(static_cast<int>(std::min(first.left, most)), worker, &run);
    if (run.failed) return -1;
    *out_len = static_cast<size_t>(total);
    return 0;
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
