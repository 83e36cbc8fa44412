// The block-by-block decoder: it decodes intact streams of one or many
// blocks exactly, and whatever it accepts of an altered stream, liblzma's
// single-call decoder accepts whole with the same bytes.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "container/xz.h"
#include "container/xz_parallel.h"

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

} // namespace
