// Where the threaded encoder ends its blocks: at section starts once a block
// holds the minimum (one dictionary, at most 5 MiB), and in equal pieces
// inside a section longer than one and a half minimums.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <vector>

#include "container/xz.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

struct CutCase {
    const char* name;
    uint32_t preset;
    std::vector<uint64_t> starts;
    uint64_t len;
    std::vector<uint64_t> cuts;
};

std::vector<uint64_t> every(uint64_t step, uint64_t len) {
    std::vector<uint64_t> v;
    for (uint64_t a = 0; a < len; a += step) v.push_back(a);
    return v;
}

TEST(XzBlockCuts, Table) {
    const CutCase cases[] = {
        {"shorter than the minimum", 0, every(100 * KiB, 200 * KiB), 200 * KiB, {}},
        {"section starts once the minimum is reached", 0, every(100 * KiB, MiB), MiB,
         {300 * KiB, 600 * KiB, 900 * KiB}},
        {"one long section in equal pieces", 0, {0}, MiB, {MiB / 3, MiB * 2 / 3}},
        // 200 KiB of short sections do not reach the minimum, and the 1 MiB
        // section after them would pass 384 KiB: the 1,224 KiB from 0 are
        // cut in four equal pieces.
        {"a long section after short ones", 0, {0, 100 * KiB, 200 * KiB}, 200 * KiB + MiB,
         {306 * KiB, 612 * KiB, 918 * KiB}},
        {"preset 4: 4 MiB dictionary", 4, every(MiB, 20 * MiB), 20 * MiB, {4 * MiB, 8 * MiB, 12 * MiB, 16 * MiB}},
        {"preset 6: minimum stops at 5 MiB", 6, every(MiB, 20 * MiB), 20 * MiB, {5 * MiB, 10 * MiB, 15 * MiB}},
        {"preset 7: a minimum of 6 MiB", 7, every(MiB, 20 * MiB), 20 * MiB, {6 * MiB, 12 * MiB, 18 * MiB}},
        {"preset 9: 8 MiB, extreme or not", 9 | LZMA_PRESET_EXTREME, every(MiB, 20 * MiB), 20 * MiB,
         {8 * MiB, 16 * MiB}},
        {"preset 6: a short header and a 20 MiB column, in three from the start", 6, {0, 10}, 20 * MiB + 10,
         {(20 * MiB + 10) / 3, (20 * MiB + 10) * 2 / 3}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> got(c.starts.size() + c.len / KiB + 4);
        const size_t n = xz_block_cuts(c.preset, c.starts.data(), c.starts.size(), c.len, got.data(), got.size());
        got.resize(n);
        EXPECT_EQ(got, c.cuts);
    }
}

TEST(XzBlockCuts, LargestBlock) {
    EXPECT_EQ(xz_block_max(0), 384 * KiB);
    EXPECT_EQ(xz_block_max(4), 6 * MiB);
    EXPECT_EQ(xz_block_max(6), 7680 * KiB);
    EXPECT_EQ(xz_block_max(7), 9 * MiB);
    EXPECT_EQ(xz_block_max(8), 10752 * KiB);
    EXPECT_EQ(xz_block_max(9), 12 * MiB);
    EXPECT_EQ(xz_block_max(9 | LZMA_PRESET_EXTREME), 12 * MiB);
}

} // namespace
