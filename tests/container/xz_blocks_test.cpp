// The block encoder's pool against liblzma's threaded encoder: the same
// blocks (cuts, tuning, the largest block) give the same stream, byte for
// byte, on any count of threads and with streams sharing one pool.
#include "container/xz_blocks.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "container/xz.h"
#include "container/xz_tuning.h"
#include "core/memory.h"

namespace {

using Bytes = std::vector<unsigned char>;

// liblzma's threaded encoder with a full barrier at each cut and each
// block's options set between blocks: the stream the pool must match.
Bytes reference(const Bytes& in, const std::vector<uint64_t>& cuts, const std::vector<uint8_t>& tuning,
                uint32_t preset, int threads) {
    lzma_mt mt{};
    mt.threads = static_cast<uint32_t>(threads);
    mt.block_size = xz_block_max(preset);
    mt.preset = preset;
    mt.check = LZMA_CHECK_CRC64;
    lzma_options_lzma opt{};
    lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (!tuning.empty()) {
        EXPECT_EQ(xz_tuned_options(preset, tuning[0], &opt), 0);
        mt.filters = chain;
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder_mt(&strm, &mt), LZMA_OK);
    Bytes out(xz_compress_bound(in.size(), cuts.size() + 1));
    strm.next_out = out.data();
    strm.avail_out = out.size();
    uint64_t pos = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        const uint64_t end = k < cuts.size() ? cuts[k] : in.size();
        strm.next_in = in.data() + pos;
        strm.avail_in = static_cast<size_t>(end - pos);
        pos = end;
        const lzma_action action = k < cuts.size() ? LZMA_FULL_BARRIER : LZMA_FINISH;
        lzma_ret ret;
        do ret = lzma_code(&strm, action);
        while (ret == LZMA_OK);
        EXPECT_EQ(ret, LZMA_STREAM_END);
        if (k < cuts.size() && !tuning.empty()) {
            lzma_options_lzma next{};
            EXPECT_EQ(xz_tuned_options(preset, tuning[k + 1], &next), 0);
            lzma_filter c[2] = {{LZMA_FILTER_LZMA2, &next}, {LZMA_VLI_UNKNOWN, nullptr}};
            EXPECT_EQ(lzma_filters_update(&strm, c), LZMA_OK);
        }
    }
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return out;
}

// The pool's stream of `in` on `threads` threads.
Bytes pooled(const Bytes& in, const std::vector<uint64_t>& cuts, const std::vector<uint8_t>& tuning, uint32_t preset,
             int threads) {
    XzBlockPool* pool = xz_blocks_start(threads);
    EXPECT_NE(pool, nullptr);
    XzBlockStream* s = xz_blocks_submit(pool, in.data(), in.size(), cuts.data(), cuts.size(),
                                        tuning.empty() ? nullptr : tuning.data(), preset, false);
    EXPECT_NE(s, nullptr);
    Bytes out(xz_compress_bound(in.size(), cuts.size() + 1));
    size_t len = 0;
    EXPECT_EQ(xz_blocks_finish(pool, s, out.data(), out.size(), &len, XzProgress{nullptr, nullptr}), XZ_OK);
    xz_blocks_end(pool);
    out.resize(len);
    return out;
}

// Text that compresses like a table's columns: runs of digits and words,
// with a stretch of random bytes that LZMA2 stores uncompressed.
Bytes table_like(size_t n, unsigned seed, size_t random_from = SIZE_MAX) {
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "2027-01-04", "NULL", ""};
    while (b.size() < n) {
        if (b.size() >= random_from) {
            b.push_back(static_cast<unsigned char>(rng()));
            continue;
        }
        const unsigned v = rng() % 100000;
        const char* w = words[rng() % 7];
        char line[64];
        const int k = std::snprintf(line, sizeof line, "%u,%s\n", v, w);
        b.insert(b.end(), line, line + k);
    }
    b.resize(n);
    return b;
}

struct Case {
    const char* name;
    uint32_t preset;
    size_t len;
    std::vector<uint64_t> cuts;
    std::vector<uint8_t> tuning;
    size_t random_from = SIZE_MAX;
};

TEST(XzBlocks, SameStreamAsTheThreadedEncoder) {
    const uint32_t E = LZMA_PRESET_EXTREME;
    const Case cases[] = {
        {"empty", 6, 0, {}, {}},
        {"one byte", 6, 1, {}, {}},
        {"one block", 6, 300000, {}, {}},
        {"preset 0, cuts", 0, 1200000, {100000, 500000, 900000}, {}},
        {"preset 0, a block past the largest is cut there", 0, 2000000, {1500000}, {}},
        {"preset 1, tuned blocks", 1, 900000, {300000, 600000}, {XZ_TUNE_FAST, XZ_TUNE_PRESET, XZ_TUNE_FAST}},
        {"preset 3, tuning from the first block", 3, 700000, {350000}, {XZ_TUNE_FAST, XZ_TUNE_FAST}},
        {"preset 6, long matches then the preset", 6, 1500000, {500000, 1000000},
         {XZ_TUNE_LONG, XZ_TUNE_PRESET, XZ_TUNE_FAST}},
        {"preset 9 extreme", 9 | E, 800000, {400000}, {}},
        {"preset 2, random bytes stored", 2, 900000, {300000, 600000}, {}, 250000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = table_like(c.len, static_cast<unsigned>(c.len), c.random_from);
        const Bytes want = reference(in, c.cuts, c.tuning, c.preset, 4);
        for (int threads : {1, 2, 5}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(pooled(in, c.cuts, c.tuning, c.preset, threads), want);
        }
    }
}

// Several streams submitted to one pool before any is finished: each the
// same as alone, finished in order or not, with progress that rises to the
// whole text and the input handed back as asked.
TEST(XzBlocks, StreamsShareOnePool) {
    const uint32_t preset = 0;
    std::vector<Bytes> texts;
    std::vector<std::vector<uint64_t>> cuts;
    for (unsigned k = 0; k < 3; ++k) {
        texts.push_back(table_like(1000000 + 100000 * k, k));
        cuts.push_back({300000, 600000});
    }
    XzBlockPool* pool = xz_blocks_start(3);
    ASSERT_NE(pool, nullptr);
    std::vector<XzBlockStream*> streams;
    for (size_t k = 0; k < texts.size(); ++k)
        streams.push_back(
            xz_blocks_submit(pool, texts[k].data(), texts[k].size(), cuts[k].data(), 2, nullptr, preset, false));
    // The last first: a stream waits for its own blocks only.
    for (size_t k : {size_t{2}, size_t{0}, size_t{1}}) {
        SCOPED_TRACE(k);
        Bytes out(xz_compress_bound(texts[k].size(), 3));
        size_t len = 0;
        uint64_t told = 0;
        auto tell = [](void* ctx, uint64_t done) {
            auto* t = static_cast<uint64_t*>(ctx);
            EXPECT_GE(done, *t);
            *t = done;
        };
        ASSERT_EQ(xz_blocks_finish(pool, streams[k], out.data(), out.size(), &len, XzProgress{tell, &told}), XZ_OK);
        out.resize(len);
        EXPECT_EQ(told, texts[k].size());
        EXPECT_EQ(out, reference(texts[k], cuts[k], {}, preset, 2));
    }
    xz_blocks_end(pool);
}

TEST(XzBlocks, ReleasedInputReadsAsZeros) {
    const size_t n = 8 * HUGE_PAGE;
    auto* text = static_cast<unsigned char*>(alloc_large(n));
    ASSERT_NE(text, nullptr);
    const Bytes in = table_like(n, 7);
    std::memcpy(text, in.data(), n);
    const std::vector<uint64_t> cuts = {n / 4, n / 2, 3 * n / 4};
    XzBlockPool* pool = xz_blocks_start(2);
    ASSERT_NE(pool, nullptr);
    XzBlockStream* s = xz_blocks_submit(pool, text, n, cuts.data(), cuts.size(), nullptr, 0, true);
    Bytes out(xz_compress_bound(n, 4));
    size_t len = 0;
    ASSERT_EQ(xz_blocks_finish(pool, s, out.data(), out.size(), &len, XzProgress{nullptr, nullptr}), XZ_OK);
    xz_blocks_end(pool);
    out.resize(len);
    EXPECT_EQ(out, reference(in, cuts, {}, 0, 2));
    // Every whole huge page inside a block was handed back.
    EXPECT_EQ(text[HUGE_PAGE], 0);
    EXPECT_EQ(text[n - HUGE_PAGE], 0);
    std::free(text);
}

} // namespace
