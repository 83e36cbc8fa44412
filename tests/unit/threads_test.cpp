// The thread policy of c and d: one thread everywhere without a request,
// each stage's limit applied, and the encoder lowered by the memory rule.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sched.h>

#include "cli/threads.h"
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

} // namespace
