// The block-by-block decoder: it decodes intact streams of one or many
// blocks exactly, and whatever it accepts of an altered stream, liblzma's
// single-call decoder accepts whole with the same bytes. Its memory: a
// hostile index costs none, the blocks' decoders stay within the limit, and
// memory that cannot be had is a -1, never the end of the process; the
// threaded xz_decompress then gives the one-thread outcome.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container/xz.h"
#include "container/xz_parallel.h"
#include "test_support.h"

// The thread sanitizer, like the address sanitizer, reserves far more
// address space than a limit on it leaves.
#if defined(__SANITIZE_THREAD__)
#define NARVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NARVO_TSAN 1
#endif
#endif

namespace {

std::string table_text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += std::to_string(rng() % 100000) + (rng() % 3 == 0 ? ",ok\n" : ",pending\n");
    s.resize(n);
    return s;
}

// The text compressed by the threaded encoder with a block ending at each cut.
std::vector<unsigned char> stream_of(const std::string& text, const std::vector<uint64_t>& cuts) {
    std::vector<unsigned char> out(xz_compress_bound(text.size(), cuts.size() + 1));
    size_t len = 0;
    const XzSettings s{1, 2, {nullptr, nullptr}};
    EXPECT_EQ(xz_compress(reinterpret_cast<const unsigned char*>(text.data()), text.size(), cuts.data(), cuts.size(),
                          nullptr, out.data(), out.size(), &len, s),
              0);
    out.resize(len);
    return out;
}

// Whether liblzma's single-call decoder takes all of `in` and gives `want`.
bool single_call_gives(const std::vector<unsigned char>& in, const std::string& want, size_t cap) {
    std::vector<unsigned char> out(cap + 1);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(), out.data(), &out_pos, cap) !=
        LZMA_OK)
        return false;
    return in_pos == in.size() && std::string(out.begin(), out.begin() + out_pos) == want;
}

TEST(XzDecodeBlocks, IntactStreams) {
    const std::string text = table_text(300000, 1);
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint64_t> cuts;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"one block", text, {}},
        {"five blocks", text, {1000, 70000, 70001, 200000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> xz = stream_of(c.text, c.cuts);
        for (int threads : {1, 2, 7}) {
            std::vector<unsigned char> out(c.text.size() + 1);
            size_t out_len = 99;
            ASSERT_EQ(xz_decode_blocks(xz.data(), xz.size(), out.data(), c.text.size(), &out_len, threads, UINT64_MAX), 0);
            EXPECT_EQ(out_len, c.text.size());
            EXPECT_EQ(std::string(out.begin(), out.begin() + out_len), c.text);
        }
        if (!c.text.empty()) {
            std::vector<unsigned char> out(c.text.size());
            size_t out_len = 0;
            EXPECT_EQ(xz_decode_blocks(xz.data(), xz.size(), out.data(), c.text.size() - 1, &out_len, 3, UINT64_MAX), -1)
                << "more output than room";
        }
    }
}

// Every byte flipped in three ways, every length cut, bytes appended: the
// block decoder either refuses, or gives what the single-call decoder gives.
// Streams sharing one pool: each decodes as alone, a damaged one fails
// without holding up or spoiling the others, and a stream the checks refuse
// is never queued.
TEST(XzDecoders, StreamsShareOnePool) {
    const std::string a = table_text(900000, 1), b = table_text(700000, 2), c = table_text(500000, 3);
    const auto xa = stream_of(a, {300000, 600000});
    auto xb = stream_of(b, {200000, 400000});
    const auto xc = stream_of(c, {250000});
    xb[xb.size() / 2] ^= 0x40; // inside a block: its check fails
    std::vector<unsigned char> torn(xc.begin(), xc.end() - 1);
    XzDecodePool* pool = xz_decoders_start(3, UINT64_MAX);
    ASSERT_NE(pool, nullptr);
    std::vector<unsigned char> oa(a.size()), ob(b.size()), oc(c.size());
    XzDecodeJob* ja = xz_decoders_submit(pool, xa.data(), xa.size(), oa.data(), oa.size());
    XzDecodeJob* jb = xz_decoders_submit(pool, xb.data(), xb.size(), ob.data(), ob.size());
    XzDecodeJob* jc = xz_decoders_submit(pool, xc.data(), xc.size(), oc.data(), oc.size());
    EXPECT_EQ(xz_decoders_submit(pool, torn.data(), torn.size(), oc.data(), oc.size()), nullptr);
    ASSERT_TRUE(ja != nullptr && jb != nullptr && jc != nullptr);
    size_t la = 0, lb = 0, lc = 0;
    EXPECT_EQ(xz_decoders_finish(pool, jc, &lc), 0);
    EXPECT_EQ(xz_decoders_finish(pool, jb, &lb), -1);
    EXPECT_EQ(xz_decoders_finish(pool, ja, &la), 0);
    xz_decoders_end(pool);
    EXPECT_EQ(std::string(oa.begin(), oa.begin() + la), a);
    EXPECT_EQ(std::string(oc.begin(), oc.begin() + lc), c);
}

TEST(XzDecodeBlocks, AlteredStreamsNeverAcceptedAlone) {
    const std::string text = table_text(20000, 2);
    const std::vector<unsigned char> xz = stream_of(text, {5000, 12000});
    std::vector<std::vector<unsigned char>> altered;
    for (size_t i = 0; i < xz.size(); ++i) {
        for (unsigned char bit : {0x01, 0x10, 0x80}) {
            std::vector<unsigned char> v = xz;
            v[i] ^= bit;
            altered.push_back(v);
        }
        altered.emplace_back(xz.begin(), xz.begin() + static_cast<ptrdiff_t>(i));
    }
    std::vector<unsigned char> padded = xz;
    padded.insert(padded.end(), 4, 0);
    altered.push_back(padded);
    altered.push_back(xz);
    altered.back().push_back(1);
    for (size_t k = 0; k < altered.size(); ++k) {
        const std::vector<unsigned char>& v = altered[k];
        std::vector<unsigned char> out(text.size() + 1);
        size_t out_len = 0;
        // Threads for some, so that a failing block stops the others too.
        const int threads = k % 7 == 0 ? 3 : 1;
        if (xz_decode_blocks(v.data(), v.size(), out.data(), text.size(), &out_len, threads, UINT64_MAX) != 0) continue;
        const std::string got(out.begin(), out.begin() + out_len);
        EXPECT_TRUE(single_call_gives(v, got, text.size())) << "alteration " << k << " accepted alone";
    }
}

// A stream whose index names `n` blocks of 5 unpadded bytes (8 with their
// padding) that are no blocks at all: the index is intact and accounts for
// every byte, the first "block header" is garbage.
std::vector<unsigned char> hostile_index(size_t n) {
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    std::vector<unsigned char> v(LZMA_STREAM_HEADER_SIZE);
    EXPECT_EQ(lzma_stream_header_encode(&flags, v.data()), LZMA_OK);
    v.insert(v.end(), 8 * n, 0x01);
    const size_t index_at = v.size();
    v.push_back(0x00); // the index indicator, then the record count
    uint8_t count[LZMA_VLI_BYTES_MAX];
    size_t count_len = 0;
    EXPECT_EQ(lzma_vli_encode(n, nullptr, count, &count_len, sizeof count), LZMA_OK);
    v.insert(v.end(), count, count + count_len);
    for (size_t i = 0; i < n; ++i) {
        v.push_back(5);
        v.push_back(0);
    }
    while ((v.size() - index_at) % 4 != 0) v.push_back(0);
    const uint32_t crc = lzma_crc32(v.data() + index_at, v.size() - index_at, 0);
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    flags.backward_size = v.size() - index_at;
    unsigned char foot[LZMA_STREAM_HEADER_SIZE];
    EXPECT_EQ(lzma_stream_footer_encode(&flags, foot), LZMA_OK);
    v.insert(v.end(), foot, foot + sizeof foot);
    return v;
}

// Whether liblzma reads the index at the end of `xz` as intact and
// accounting for every byte of it.
bool index_accounts_for(const std::vector<unsigned char>& xz) {
    lzma_stream_flags foot;
    const size_t end = xz.size() - LZMA_STREAM_HEADER_SIZE;
    if (lzma_stream_footer_decode(&foot, xz.data() + end) != LZMA_OK) return false;
    size_t pos = end - static_cast<size_t>(foot.backward_size);
    lzma_index* idx = nullptr;
    uint64_t memlimit = UINT64_MAX;
    if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, xz.data(), &pos, end) != LZMA_OK) return false;
    const bool whole = pos == end && lzma_index_file_size(idx) == xz.size();
    lzma_index_end(idx, nullptr);
    return whole;
}

// The stream with every block header declaring an LZMA2 dictionary of
// `dict` bytes; the data, and so what it decodes to, is unchanged (a larger
// dictionary than the encoder's reads the same stream).
std::vector<unsigned char> with_dictionary(std::vector<unsigned char> xz, uint32_t dict) {
    lzma_index* idx = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = xz.size() - LZMA_STREAM_HEADER_SIZE;
    lzma_stream_flags foot;
    EXPECT_EQ(lzma_stream_footer_decode(&foot, xz.data() + pos), LZMA_OK);
    pos -= static_cast<size_t>(foot.backward_size);
    EXPECT_EQ(lzma_index_buffer_decode(&idx, &memlimit, nullptr, xz.data(), &pos, xz.size() - LZMA_STREAM_HEADER_SIZE),
              LZMA_OK);
    lzma_index_iter it;
    lzma_index_iter_init(&it, idx);
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
        unsigned char* p = xz.data() + it.block.compressed_file_offset;
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block{};
        block.version = 1;
        block.check = LZMA_CHECK_CRC64;
        block.filters = filters;
        block.header_size = lzma_block_header_size_decode(p[0]);
        EXPECT_EQ(lzma_block_header_decode(&block, nullptr, p), LZMA_OK);
        static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dict;
        const uint32_t size = block.header_size;
        EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
        EXPECT_EQ(block.header_size, size);
        EXPECT_EQ(lzma_block_header_encode(&block, p), LZMA_OK);
        lzma_filters_free(filters, nullptr);
    }
    lzma_index_end(idx, nullptr);
    return xz;
}

// What liblzma says a block of one LZMA2 filter with `dict` needs to decode.
uint64_t decoder_need(uint32_t dict) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 1);
    opt.dict_size = dict;
    const lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder_memusage(chain);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
long status_kib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::strtol(line + n + 1, nullptr, 10);
    }
    std::fclose(f);
    return v;
}

// Resets the process's peak resident size to its present size; false where
// the system does not let it.
bool reset_peak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Exits with 7 when the block decoder refuses `xz` with the peak resident
// size grown by less than 4 MiB, with 8 otherwise (the figure on stderr),
// with 9 when the peak cannot be reset here.
[[noreturn]] void refuse_in_4_mib(const std::vector<unsigned char>& xz, int threads) {
    if (!reset_peak()) std::exit(9);
    const long before = status_kib("VmRSS");
    std::vector<unsigned char> out(1);
    size_t out_len = 0;
    const int rc = xz_decode_blocks(xz.data(), xz.size(), out.data(), 0, &out_len, threads, UINT64_MAX);
    const long growth = status_kib("VmHWM") - before;
    std::fprintf(stderr, "returned %d, the peak grew by %ld KiB\n", rc, growth);
    std::exit(rc == -1 && growth >= 0 && growth < 4 * 1024 ? 7 : 8);
}

// An index of a million records that no block backs is refused at its first
// block, having kept nothing per record: the peak resident size grows by
// less than the records would take at a few bytes each. Measured in a fresh
// process, whose heap holds no memory freed by earlier tests.
TEST(XzDecodeBlocksDeathTest, HostileIndexRefusedInLittleMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!reset_peak()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const std::vector<unsigned char> xz = hostile_index(size_t{1} << 20);
    for (int threads : {2, 8}) {
        EXPECT_EXIT(refuse_in_4_mib(xz, threads), testing::ExitedWithCode(7), "") << threads << " threads";
    }
    // Checked last, so that the memory liblzma takes for the check is not in
    // the heap the measuring processes start with.
    EXPECT_TRUE(index_accounts_for(xz)) << "the hostile index is intact";
}

// The blocks' declared decoder memory against the limit: within it the
// blocks decode exactly (one at a time where two would not fit), a block that
// alone needs more returns -1.
TEST(XzDecodeBlocks, MemoryLimit) {
    const std::string text = table_text(200000, 3);
    constexpr uint32_t DICT = uint32_t{256} << 20;
    const std::vector<unsigned char> xz = with_dictionary(stream_of(text, {50000, 120000}), DICT);
    ASSERT_TRUE(single_call_gives(xz, text, text.size())) << "the rewritten stream still decodes";
    const uint64_t need = decoder_need(DICT);
    struct Case {
        uint64_t limit;
        int threads;
        int rc;
    };
    const Case cases[] = {{0, 2, -1},          {need - 1, 4, -1},      {need, 4, 0},
                          {need * 2 - 1, 3, 0}, {need * 3, 3, 0}, {UINT64_MAX, 4, 0}};
    for (const Case& c : cases) {
        std::vector<unsigned char> out(text.size());
        size_t out_len = 0;
        const int rc = xz_decode_blocks(xz.data(), xz.size(), out.data(), text.size(), &out_len, c.threads, c.limit);
        EXPECT_EQ(rc, c.rc) << "limit " << c.limit << " (a block needs " << need << "), " << c.threads << " threads";
        if (rc == 0 && c.rc == 0) {
            EXPECT_EQ(out_len, text.size()) << "limit " << c.limit;
            EXPECT_TRUE(std::string(out.begin(), out.end()) == text) << "limit " << c.limit << ": other bytes";
        }
    }
}

// Exits with 7 when the block decoder returns -1 on `xz` while the process
// may map only 64 MiB more than it already has, with 8 when it returns 0.
[[noreturn]] void decode_in_64_mib(const std::vector<unsigned char>& xz, size_t cap, int threads) {
    limit_address_space((64ul << 20));
    std::vector<unsigned char> out(cap);
    size_t out_len = 0;
    const int rc = xz_decode_blocks(xz.data(), xz.size(), out.data(), cap, &out_len, threads, UINT64_MAX);
    std::exit(rc == -1 ? 7 : 8);
}

// Memory that cannot be had is a -1 for the ordinary decoder to answer,
// never the end of the process: neither a hostile index nor blocks whose
// dictionaries do not fit.
TEST(XzDecodeBlocksDeathTest, OutOfMemoryReturns) {
#if defined(NARVO_ASAN) || defined(NARVO_TSAN)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
    const std::string text = table_text(100000, 4);
    struct Case {
        const char* name;
        std::vector<unsigned char> xz;
        size_t cap;
    };
    const Case cases[] = {
        {"an index of 4 million records", hostile_index(size_t{4} << 20), 0},
        {"blocks declaring 1 GiB dictionaries", with_dictionary(stream_of(text, {30000, 60000}), uint32_t{1} << 30),
         text.size()},
    };
    for (const Case& c : cases) {
        for (int threads : {2, 4}) {
            EXPECT_EXIT(decode_in_64_mib(c.xz, c.cap, threads), testing::ExitedWithCode(7), "")
                << c.name << ", " << threads << " threads";
        }
    }
}

// Exits with 7 when xz_decompress on `threads` threads (with or without
// progress) gives `want` from `xz` while the process may map only `room`
// bytes more than it already has, with 8 otherwise (what it saw on stderr).
[[noreturn]] void decompress_in(const std::vector<unsigned char>& xz, const std::string& want, int threads,
                                bool progress, unsigned long room) {
    std::vector<unsigned char> out(want.size());
    limit_address_space(room);
    size_t in_used = 0, out_len = 0;
    XzSettings s{0, threads, {nullptr, nullptr}};
    uint64_t told = 0;
    if (progress) s.progress = XzProgress{[](void* ctx, uint64_t done) { *static_cast<uint64_t*>(ctx) = done; }, &told};
    const int rc = xz_decompress(xz.data(), xz.size(), &in_used, out.data(), out.size(), &out_len, s);
    const bool same = rc == 0 && in_used == xz.size() && out_len == want.size() &&
                      std::memcmp(out.data(), want.data(), want.size()) == 0;
    std::fprintf(stderr, "returned %d, %zu bytes, %s\n", rc, out_len, same ? "the text" : "other bytes");
    std::exit(same ? 7 : 8);
}

// One block of 32 MiB in a process that can map 20 MiB more: liblzma's
// threaded decoder, which holds a block's output in a buffer of its own,
// cannot have it, and the stream decodes as on one thread (which needs the
// dictionary alone), with progress or without.
TEST(XzDecompressDeathTest, ThreadsShortOfMemoryGiveTheOneThreadOutcome) {
#if defined(NARVO_ASAN) || defined(NARVO_TSAN)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
    std::string text;
    const std::string rows = table_text(1 << 16, 5);
    while (text.size() < (size_t{32} << 20)) text += rows;
    std::vector<unsigned char> xz(lzma_stream_buffer_bound(text.size()));
    size_t xz_len = 0;
    ASSERT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, bytes(text), text.size(), xz.data(), &xz_len,
                                      xz.size()),
              LZMA_OK);
    xz.resize(xz_len);
    for (int threads : {1, 2, 4}) {
        for (bool progress : {false, true}) {
            EXPECT_EXIT(decompress_in(xz, text, threads, progress, 20ul << 20), testing::ExitedWithCode(7), "")
                << threads << " threads" << (progress ? " with progress" : "");
        }
    }
}

} // namespace
