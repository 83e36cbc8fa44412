// The blocks of an .xz stream decoded on threads.
//
// liblzma's threaded decoder decodes each block into a buffer of its own and
// the calling thread copies every byte from there into the output, into
// fresh pages: on the generated 1 GiB table that copy took the calling
// thread about a second, as long as the decoding on all threads. Here the
// index says where every block lies, so each thread decodes its blocks
// straight into their place, and nothing is copied.
//
// Who owns what: the input and the block list are read by every thread and
// written by none; block i's part of the output is written only by the
// thread that took i from the shared counter; the failure flag is an atomic
// that any thread may set and the calling thread reads after the join.
#include "container/xz_parallel.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/growarray.h"
#include "core/workers.h"

namespace {

constexpr int MAX_THREADS = 64;

// Where one block lies, from the index.
struct BlockPlace {
    uint64_t in_at;    // compressed offset in the stream
    uint64_t total;    // its whole size: header, data, padding and check
    uint64_t unpadded; // the index's unpadded size
    uint64_t out_at;   // uncompressed offset
    uint64_t size;     // uncompressed size
};

struct Run {
    const unsigned char* in;
    unsigned char* out;
    lzma_check check;
    const BlockPlace* blocks;
    size_t n;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

// Decodes one block at its place; every size is checked against the index
// by liblzma's block decoder.
bool decode_block(const Run& run, const BlockPlace& b) {
    const unsigned char* p = run.in + b.in_at;
    if (p[0] == 0x00) return false; // the index indicator, not a block
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = run.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(p[0]);
    if (block.header_size > b.total) return false;
    if (lzma_block_header_decode(&block, nullptr, p) != LZMA_OK) return false;
    bool ok = lzma_block_compressed_size(&block, b.unpadded) == LZMA_OK &&
              (block.uncompressed_size == LZMA_VLI_UNKNOWN || block.uncompressed_size == b.size);
    if (ok) {
        block.uncompressed_size = b.size;
        size_t in_pos = static_cast<size_t>(b.in_at) + block.header_size;
        size_t out_pos = static_cast<size_t>(b.out_at);
        ok = lzma_block_buffer_decode(&block, nullptr, run.in, &in_pos, static_cast<size_t>(b.in_at + b.total), run.out,
                                      &out_pos, static_cast<size_t>(b.out_at + b.size)) == LZMA_OK &&
             in_pos == b.in_at + b.total && out_pos == b.out_at + b.size;
    }
    lzma_filters_free(filters, nullptr);
    return ok;
}

void* worker(void* arg) {
    auto* run = static_cast<Run*>(arg);
    for (size_t i = run->next++; i < run->n && !run->failed; i = run->next++) {
        if (!decode_block(*run, run->blocks[i])) run->failed = true;
    }
    return nullptr;
}

// The blocks of a stream of `len` bytes whose index `idx` was read from its
// end, checked to lie inside it one after another and inside `cap` bytes of
// output; false when they do not.
bool block_places(const lzma_index* idx, uint64_t len, uint64_t cap, GrowArray<BlockPlace>* places) {
    if (lzma_index_file_size(idx) != len || lzma_index_uncompressed_size(idx) > cap) return false;
    lzma_index_iter it;
    lzma_index_iter_init(&it, idx);
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
        if (!places->push(BlockPlace{it.block.compressed_file_offset, it.block.total_size, it.block.unpadded_size,
                                     it.block.uncompressed_file_offset, it.block.uncompressed_size}))
            return false;
    }
    return true;
}

} // namespace

int xz_decode_blocks(const unsigned char* in, size_t len, unsigned char* out, size_t cap, size_t* out_len,
                     int threads) {
    if (len < 2 * LZMA_STREAM_HEADER_SIZE) return -1;
    lzma_stream_flags head, foot;
    if (lzma_stream_header_decode(&head, in) != LZMA_OK ||
        lzma_stream_footer_decode(&foot, in + len - LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
        lzma_stream_flags_compare(&head, &foot) != LZMA_OK || !lzma_check_is_supported(head.check))
        return -1;
    const uint64_t index_end = len - LZMA_STREAM_HEADER_SIZE;
    if (foot.backward_size > index_end - LZMA_STREAM_HEADER_SIZE) return -1;
    size_t pos = static_cast<size_t>(index_end - foot.backward_size);
    lzma_index* idx = nullptr;
    // liblzma sets aside room for as many records as the index claims before
    // it reads them; every record takes at least two bytes of the index, so
    // a claim beyond that is refused before anything is allocated.
    uint64_t memlimit = lzma_index_memusage(1, foot.backward_size / 2 + 1);
    if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, in, &pos, static_cast<size_t>(index_end)) != LZMA_OK)
        return -1;
    GrowArray<BlockPlace> places{64};
    const bool laid_out = pos == index_end && block_places(idx, len, cap, &places);
    const uint64_t total = lzma_index_uncompressed_size(idx);
    lzma_index_end(idx, nullptr);
    if (!laid_out) return -1;

    Run run{in, out, head.check, places.data, static_cast<size_t>(places.size)};
    const uint64_t most = static_cast<uint64_t>(std::clamp(threads, 1, MAX_THREADS));
    run_on_threads(static_cast<int>(std::min<uint64_t>(places.size, most)), worker, &run);
    if (run.failed) return -1;
    *out_len = static_cast<size_t>(total);
    return 0;
}
