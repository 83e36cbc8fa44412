// The per-column choice of encoder options: which variant a column of each
// kind gets, which blocks a trial covers, and that the choice never depends
// on the number of threads.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "container/xz.h"
#include "container/xz_tuning.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// Column kinds, each a blob of values joined by LF of at least `n` bytes.
std::string random_digits(uint64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += std::to_string(1000000 + rng() % 9000000) + "\n";
    return s;
}

// Ascending ids: each value repeats most of the one before.
std::string ascending(uint64_t n, uint32_t first) {
    std::string s;
    for (uint32_t v = first; s.size() < n; ++v) s += std::to_string(v) + "\n";
    return s;
}

// A few thousand distinct keys drawn at random: every value recurs, no match
// is longer than a value.
std::string keys(uint64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "C0" + std::to_string(10000 + rng() % 4000) + "\n";
    return s;
}

// Long values made of a few phrases: the matches run far past 64 bytes.
std::string phrases(uint64_t n, uint32_t seed) {
    static const char* const words[] = {"delivery address signed by the neighbour at the door",
                                        "package left in the box as requested",
                                        "customer called twice about the changed address", "returned"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        std::string v;
        for (int k = 0, m = 2 + static_cast<int>(rng() % 3); k < m; ++k) v += std::string(words[rng() % 4]) + " ";
        s += v + "\n";
    }
    return s;
}

// A text of the given sections (the first is taken as the header line) and
// where each starts.
struct Text {
    std::string bytes;
    std::vector<uint64_t> starts;
};

Text text_of(const std::vector<std::string>& sections) {
    Text t;
    for (const std::string& s : sections) {
        t.starts.push_back(t.bytes.size());
        t.bytes += s;
    }
    return t;
}

std::vector<uint8_t> tune(uint32_t preset, const Text& t, const std::vector<uint64_t>& cuts, int threads) {
    std::vector<uint8_t> tuning(cuts.size() + 1, 0xff);
    EXPECT_EQ(xz_tune_blocks(preset, reinterpret_cast<const unsigned char*>(t.bytes.data()), t.bytes.size(),
                             t.starts.data(), t.starts.size(), cuts.data(), cuts.size(), threads, tuning.data()),
              0);
    return tuning;
}

// A column of 2 MiB of each kind behind a short header, one block each.
Text kinds_text() {
    return text_of({"COLT1 1 3 0 1 1\n", random_digits(2 * MiB, 1), keys(2 * MiB, 2), phrases(2 * MiB, 3)});
}

std::vector<uint64_t> one_block_each(const Text& t) { return {t.starts[2], t.starts[3]}; }

TEST(XzTuning, EachKindOfColumnGetsItsVariant) {
    const Text t = kinds_text();
    const std::vector<uint8_t> want = {XZ_TUNE_PRESET, XZ_TUNE_FAST, XZ_TUNE_LONG};
    EXPECT_EQ(tune(6, t, one_block_each(t), 4), want);
}

TEST(XzTuning, SameChoiceForEveryThreadCount) {
    const Text t = kinds_text();
    const std::vector<uint8_t> one = tune(6, t, one_block_each(t), 1);
    for (int threads : {2, 3, 16}) EXPECT_EQ(tune(6, t, one_block_each(t), threads), one) << threads;
}

TEST(XzTuning, BlocksTakeTheSectionHoldingMostOfTheirBytes) {
    const Text t = kinds_text();
    // Block 0 holds the digits and 1 MiB of keys, block 1 the other MiB of
    // keys and a little of the phrases, block 2 the rest of the phrases.
    const std::vector<uint64_t> cuts = {t.starts[2] + MiB, t.starts[3] + 1000};
    const std::vector<uint8_t> want = {XZ_TUNE_PRESET, XZ_TUNE_FAST, XZ_TUNE_LONG};
    EXPECT_EQ(tune(6, t, cuts, 2), want);
}

TEST(XzTuning, ShortSectionsPresetZeroAndExtremePresetsKeepThePreset) {
    const Text short_sections = text_of({"COLT1 1 3 0 1 1\n", keys(TRIAL_SECTION_MIN / 2, 2),
                                         keys(TRIAL_SECTION_MIN / 2, 3), phrases(TRIAL_SECTION_MIN / 2, 4)});
    EXPECT_EQ(tune(6, short_sections, {short_sections.starts[2], short_sections.starts[3]}, 2),
              std::vector<uint8_t>(3, XZ_TUNE_PRESET));
    const Text t = kinds_text();
    for (uint32_t preset : {0u, 0u | LZMA_PRESET_EXTREME, 3u | LZMA_PRESET_EXTREME, 6u | LZMA_PRESET_EXTREME,
                            9u | LZMA_PRESET_EXTREME}) {
        EXPECT_EQ(xz_tuning_variants(preset), 0u) << preset;
        EXPECT_EQ(tune(preset, t, one_block_each(t), 2), std::vector<uint8_t>(3, XZ_TUNE_PRESET)) << preset;
    }
}

// The variants grow with the preset: 1 to 5 weigh only the faster search,
// and take it where it costs nearly nothing; 6 to 9 the longer matches too.
TEST(XzTuning, VariantsGrowWithThePreset) {
    const Text t = text_of({"COLT1 1 3 0 1 1\n", ascending(2 * MiB, 100000), keys(2 * MiB, 2), phrases(2 * MiB, 3)});
    for (uint32_t preset = 1; preset <= 9; ++preset) {
        SCOPED_TRACE(preset);
        const unsigned want = 1u << XZ_TUNE_PRESET | 1u << XZ_TUNE_FAST | (preset >= 6 ? 1u << XZ_TUNE_LONG : 0u);
        EXPECT_EQ(xz_tuning_variants(preset), want);
        const std::vector<uint8_t> got = tune(preset, t, one_block_each(t), 3);
        // Ascending ids find the same matches with the shallow search at
        // every preset; the phrases take the longer matches where they may.
        EXPECT_EQ(got[0], XZ_TUNE_FAST);
        EXPECT_EQ(got[2], preset >= 6 ? XZ_TUNE_LONG : XZ_TUNE_PRESET);
        if (preset < 6) {
            for (uint8_t v : got) EXPECT_NE(v, XZ_TUNE_LONG);
        }
    }
}

TEST(XzTuning, FastModeVariantSearchesShallower) {
    for (uint32_t preset : {1u, 2u, 3u}) {
        SCOPED_TRACE(preset);
        lzma_options_lzma base, fast;
        ASSERT_EQ(xz_tuned_options(preset, XZ_TUNE_PRESET, &base), 0);
        ASSERT_EQ(xz_tuned_options(preset, XZ_TUNE_FAST, &fast), 0);
        EXPECT_EQ(fast.mode, LZMA_MODE_FAST);
        EXPECT_EQ(fast.mf, base.mf);
        EXPECT_EQ(fast.dict_size, base.dict_size);
        EXPECT_EQ(fast.nice_len, 32u);
        EXPECT_EQ(fast.depth, 4u);
    }
}

TEST(XzTuning, VariantsChangeOnlyTheMatchFinder) {
    for (uint32_t preset : {4u, 6u, 9u, 6u | LZMA_PRESET_EXTREME}) {
        SCOPED_TRACE(preset);
        lzma_options_lzma base, fast, lng;
        ASSERT_EQ(xz_tuned_options(preset, XZ_TUNE_PRESET, &base), 0);
        ASSERT_EQ(xz_tuned_options(preset, XZ_TUNE_FAST, &fast), 0);
        ASSERT_EQ(xz_tuned_options(preset, XZ_TUNE_LONG, &lng), 0);
        EXPECT_EQ(fast.dict_size, base.dict_size);
        EXPECT_EQ(lng.dict_size, base.dict_size);
        EXPECT_EQ(fast.mf, LZMA_MF_HC4);
        EXPECT_EQ(fast.nice_len, 32u);
        EXPECT_EQ(lng.mf, base.mf);
        EXPECT_EQ(lng.nice_len, base.nice_len < 128 ? 128u : base.nice_len);
        EXPECT_EQ(lng.lc, base.lc);
        EXPECT_EQ(lng.pb, base.pb);
    }
    lzma_options_lzma opt;
    EXPECT_EQ(xz_tuned_options(10, XZ_TUNE_PRESET, &opt), -1);
}

// A stream whose blocks take different options is another stream than the
// preset's, and decodes back to the text.
TEST(XzTuning, MixedBlocksDecode) {
    const Text t = kinds_text();
    const auto* in = reinterpret_cast<const unsigned char*>(t.bytes.data());
    const std::vector<uint64_t> cuts = one_block_each(t);
    const std::vector<uint8_t> tuning = {XZ_TUNE_LONG, XZ_TUNE_FAST, XZ_TUNE_PRESET};
    std::vector<unsigned char> out(xz_compress_bound(t.bytes.size(), cuts.size() + 1));
    std::vector<unsigned char> plain(out.size());
    size_t out_len = 0, plain_len = 0;
    const XzSettings s{6, 3, {nullptr, nullptr}};
    ASSERT_EQ(xz_compress(in, t.bytes.size(), cuts.data(), cuts.size(), tuning.data(), out.data(), out.size(),
                          &out_len, s),
              0);
    ASSERT_EQ(xz_compress(in, t.bytes.size(), cuts.data(), cuts.size(), nullptr, plain.data(), plain.size(),
                          &plain_len, s),
              0);
    EXPECT_NE(std::string(out.begin(), out.begin() + out_len), std::string(plain.begin(), plain.begin() + plain_len));
    std::vector<unsigned char> back(t.bytes.size());
    size_t in_used = 0, back_len = 0;
    const XzSettings one{6, 1, {nullptr, nullptr}};
    ASSERT_EQ(xz_decompress(out.data(), out_len, &in_used, back.data(), back.size(), &back_len, one), 0);
    EXPECT_EQ(in_used, out_len);
    EXPECT_EQ(std::string(back.begin(), back.end()), t.bytes);
}

} // namespace
