#include "api/stage_plan.h"

#include <lzma.h>

#include <algorithm>

#include "colt1/colt1.h"
#include "container/xz.h"
#include "container/xz_tuning.h"

namespace {

constexpr int REQUEST_MAX = 16384;

} // namespace

// same rule as the program's thread plan: the processors liblzma counts for
// xz -T0, a quarter of physical memory for the threaded coders (1 GiB when
// the system does not tell), the encoder lowered until liblzma's estimate
// fits, and each stage's own limit.
ApiStages api_plan_stages(int threads, uint32_t preset) {
    ApiStages s;
    if (threads == 1) return s;
    int wanted = threads;
    if (wanted == 0) {
        const uint32_t n = lzma_cputhreads();
        wanted = n == 0 ? 1 : static_cast<int>(std::min<uint32_t>(n, REQUEST_MAX));
    }
    wanted = std::clamp(wanted, 1, REQUEST_MAX);
    const uint64_t mem = lzma_physmem();
    const uint64_t limit = mem == 0 ? uint64_t{1} << 30 : mem / 4;
    int encoder = wanted;
    while (encoder > 1 && xz_encoder_memusage(preset, encoder) > limit) --encoder;
    s.encoder = encoder;
    s.trials = std::min(encoder, XZ_TRIAL_THREADS_MAX);
    s.decoder = wanted;
    s.decoder_memory = limit;
    s.rebuild = std::min(wanted, COLT1_REBUILD_THREADS_MAX);
    return s;
}
