// The thread planner of the container stages: the counts for each stage
// follow from the request, the processors and the memory it is given, a
// request of 1 is one thread and no blocks, and the counts change only how
// fast the same blocks are made.
#include <gtest/gtest.h>
#include <lzma.h>

#include <random>
#include <string>
#include <vector>

#include "colt1/colt1.h"
#include "container/thread_plan.h"
#include "container/xz.h"
#include "container/xz_tuning.h"

namespace {

// The planner on made-up machines: what it returns follows from its
// arguments alone.
TEST(ThreadPlan, StageCountsForEachMachine) {
    const uint32_t p6 = 6;
    const uint32_t p9e = 9 | LZMA_PRESET_EXTREME;
    const uint64_t six3 = xz_encoder_memusage(p6, 3);
    const uint64_t nine2 = xz_encoder_memusage(p9e, 2);
    ASSERT_LT(xz_encoder_memusage(p6, 2), six3);
    ASSERT_LT(six3, xz_encoder_memusage(p6, 4));
    constexpr uint64_t ALL = UINT64_MAX;
    struct Case {
        const char* name;
        int requested, processors;
        uint64_t memory;
        uint32_t preset;
        int encoder, trials, decoder, rebuild;
    };
    const Case cases[] = {
        {"every processor of 8", 0, 8, ALL, p6, 8, 8, 8, 8},
        {"every processor of 1", 0, 1, ALL, p6, 1, 1, 1, 1},
        {"no processor told", 0, 0, ALL, p6, 1, 1, 1, 1},
        {"4 asked on 1 processor", 4, 1, ALL, p6, 4, 4, 4, 4},
        {"memory for exactly 3", 8, 8, six3, p6, 3, 3, 8, 8},
        {"a byte short of 3", 8, 8, six3 - 1, p6, 2, 2, 8, 8},
        {"memory for none", 8, 8, 0, p6, 1, 1, 8, 8},
        {"too little for 2 at 9e", 2, 16, nine2 - 1, p9e, 1, 1, 2, 2},
        {"stage limits", 100, 1, ALL, 0, 100, XZ_TRIAL_THREADS_MAX, 100, COLT1_REBUILD_THREADS_MAX},
        {"above the most", THREADS_REQUEST_MAX + 5, 1, ALL, 0, THREADS_REQUEST_MAX, XZ_TRIAL_THREADS_MAX,
         THREADS_REQUEST_MAX, COLT1_REBUILD_THREADS_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StageThreads s = plan_stage_threads(c.requested, c.processors, c.memory, c.preset);
        EXPECT_TRUE(s.blocks);
        EXPECT_EQ(s.encoder, c.encoder);
        EXPECT_EQ(s.trials, c.trials);
        EXPECT_EQ(s.decoder, c.decoder);
        EXPECT_EQ(s.decoder_memory, c.memory);
        EXPECT_EQ(s.rebuild, c.rebuild);
    }
}

// A request of 1 is one thread and no blocks on any machine.
TEST(ThreadPlan, OneIsOneThreadEverywhere) {
    for (int processors : {0, 1, 15}) {
        for (uint64_t memory : {uint64_t{0}, uint64_t{1} << 30, UINT64_MAX}) {
            SCOPED_TRACE(testing::Message() << processors << " processors, " << memory << " bytes");
            const StageThreads s = plan_stage_threads(1, processors, memory, 9 | LZMA_PRESET_EXTREME);
            EXPECT_FALSE(s.blocks);
            EXPECT_EQ(s.encoder, 1);
            EXPECT_EQ(s.trials, 1);
            EXPECT_EQ(s.decoder, 1);
            EXPECT_EQ(s.decoder_memory, UINT64_MAX);
            EXPECT_EQ(s.rebuild, 1);
        }
    }
}

// What the counts may change is only how fast: the same blocks with the
// same options are the same stream on one encoder thread (the count the
// memory rule may leave) as on several, and that stream is not the one-call
// stream of the text without cuts.
TEST(ThreadPlan, EncoderCountsGiveTheSameBlocks) {
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < (3u << 20)) text += std::to_string(rng() % 100000) + (rng() % 3 == 0 ? ",ok\n" : ",late\n");
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::vector<uint64_t> cuts = {1u << 20, 2u << 20};
    const std::vector<uint8_t> tuning = {XZ_TUNE_FAST, XZ_TUNE_PRESET, XZ_TUNE_LONG};
    auto encode = [&](int threads, bool with_cuts) {
        std::vector<unsigned char> out(xz_compress_bound(text.size(), cuts.size() + 1));
        size_t len = 0;
        const XzSettings s{1, threads, {nullptr, nullptr}};
        EXPECT_EQ(xz_compress(in, text.size(), cuts.data(), with_cuts ? cuts.size() : 0,
                              with_cuts ? tuning.data() : nullptr, out.data(), out.size(), &len, s),
                  0);
        out.resize(len);
        return out;
    };
    const std::vector<unsigned char> one = encode(1, true);
    for (int threads : {2, 5}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(encode(threads, true), one);
    }
    EXPECT_NE(encode(1, false), one);
    std::vector<unsigned char> back(text.size());
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, one.data(), &in_pos, one.size(), back.data(), &out_pos,
                                        back.size()),
              LZMA_OK);
    EXPECT_EQ(std::string(back.begin(), back.begin() + out_pos), text);
}

} // namespace
