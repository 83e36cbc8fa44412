// The thread policy of c and d: one thread everywhere without a request,
// each stage's limit applied, the encoder lowered by the memory rule, and
// the planner's answer for this machine's readings (the planner itself is
// tests/container/thread_plan_test.cpp).
#include <gtest/gtest.h>
#include <lzma.h>
#include <sched.h>

#include <string>
#include <vector>

#include "cli/threads.h"
#include "container/thread_plan.h"
#include "colt1/colt1.h"
#include "container/xz.h"
#include "container/xz_tuning.h"

namespace {

StageThreads plan(int threads, int preset, int extreme = 0) {
    CommandOptions opts;
    opts.threads = threads;
    opts.preset = preset;
    opts.extreme = extreme;
    plan_threads(&opts);
    return opts.stages;
}

TEST(Threads, OneThreadWithoutARequest) {
    const StageThreads s = plan(1, 9, 1);
    EXPECT_EQ(s.encoder, 1);
    EXPECT_EQ(s.trials, 1);
    EXPECT_EQ(s.decoder, 1);
    EXPECT_EQ(s.rebuild, 1);
    EXPECT_EQ(s.decoder_memory, UINT64_MAX);
    EXPECT_FALSE(s.blocks);
}

TEST(Threads, ARequestedCountWithinEachStagesLimit) {
    const uint64_t limit = threads_memory_limit();
    for (int n : {2, 5, 64, 65, 1000}) {
        SCOPED_TRACE(n);
        const StageThreads s = plan(n, 0);
        // Preset 0 needs a few MiB a thread: no lowering below 65 threads.
        if (n <= 65) {
            EXPECT_EQ(s.encoder, n);
        }
        EXPECT_LE(s.encoder, n);
        EXPECT_EQ(s.trials, std::min(s.encoder, XZ_TRIAL_THREADS_MAX));
        EXPECT_EQ(s.decoder, n);
        EXPECT_EQ(s.decoder_memory, limit);
        EXPECT_EQ(s.rebuild, std::min(n, COLT1_REBUILD_THREADS_MAX));
    }
}

TEST(Threads, ZeroIsOnePerProcessor) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const StageThreads s = plan(0, 0);
    EXPECT_EQ(s.decoder, CPU_COUNT(&set));
    EXPECT_EQ(s.rebuild, std::min(CPU_COUNT(&set), COLT1_REBUILD_THREADS_MAX));
}

// The largest count whose estimate fits in a quarter of memory, and never
// below one thread.
TEST(Threads, EncoderLoweredUntilItsMemoryFits) {
    const uint64_t limit = threads_memory_limit();
    const uint32_t preset = 9 | LZMA_PRESET_EXTREME;
    const StageThreads s = plan(THREADS_REQUEST_MAX, 9, 1);
    ASSERT_GE(s.encoder, 1);
    ASSERT_LT(s.encoder, THREADS_REQUEST_MAX);
    if (s.encoder > 1) {
        EXPECT_LE(xz_encoder_memusage(preset, s.encoder), limit);
    }
    EXPECT_GT(xz_encoder_memusage(preset, s.encoder + 1), limit);
    EXPECT_EQ(s.decoder, THREADS_REQUEST_MAX);
}

// The program's plan is the planner's on this machine's readings, for the
// preset and -e of the command line.
TEST(ThreadPlan, ProgramPlansWithTheMachinesReadings) {
    for (int n : {0, 2, 7}) {
        SCOPED_TRACE(n);
        const StageThreads s = plan(n, 9, 1);
        const StageThreads want =
            plan_stage_threads(n, machine_processors(), machine_threads_memory(), 9 | LZMA_PRESET_EXTREME);
        EXPECT_TRUE(s.blocks);
        EXPECT_EQ(s.encoder, want.encoder);
        EXPECT_EQ(s.trials, want.trials);
        EXPECT_EQ(s.decoder, want.decoder);
        EXPECT_EQ(s.decoder_memory, want.decoder_memory);
        EXPECT_EQ(s.rebuild, want.rebuild);
    }
}

} // namespace
