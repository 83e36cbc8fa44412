// The trials that choose each column's encoder options.
//
// Columns differ in what the preset's match finder buys: on the generated
// tables' columns of ascending ids, timestamps and customer codes a hash
// chain with a short nice length finds the same matches as the binary tree
// in a third of the time, on the column of a few status words a longer nice
// length makes it a sixth smaller, and on amounts, cities and free text the
// preset is right. A trial on 256 KiB from the middle of a column tells
// them apart well enough: on the generated 256 MiB table the choices made
// the container 0.14 % smaller for 12 % less CPU time (one block of order
// ids grew by half, a column of 1.7 % of the container). Sizes decide,
// never times, so the choice is the same on every run and for every thread
// count.
//
// The variants a preset weighs grow with it, so that a higher preset is
// never the faster and larger one. On the generated 64 MiB table with every
// core (bytes, CPU seconds): with the long variant, preset 4 (nice length
// 16, so nice 128 wins on most columns) made 9.78 MB in 65 s, smaller than
// presets 5 to 9 and as slow; without it 10.58 MB in 39 s. The fast variant
// of an extreme preset made 9e 9.82 MB in 68 s, larger than preset 6; the
// preset's own options make 9.70 MB in 87 s. Presets 1 to 3 search deep
// hash chains in liblzma's fast mode; the shallow search of nice length 32
// and depth 4 made them smaller and cheaper on the columns where it won
// (preset 3: 12.46 MB in 21 s against 12.31 MB in 17 s). Preset 0 searches
// at depth 4 already: its trials changed nothing.
//
// Who owns what: the text and the trial list are read by every thread and
// written by none; trial i's size is written only by the thread that took
// job i from the shared counter, and read by the calling thread after the
// join; each thread owns its output buffer, and the shared flag of a buffer
// that could not be had is only ever set.
#include "container/xz_tuning.h"


#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/growarray.h"
#include "core/memory.h"
#include "core/workers.h"

namespace {

constexpr int MAX_TRIAL_THREADS = XZ_TRIAL_THREADS_MAX;
constexpr int VARIANTS = 3; // XZ_TUNE_PRESET, XZ_TUNE_FAST, XZ_TUNE_LONG
constexpr uint64_t NO_SIZE = UINT64_MAX;

// One sample with one variant of the options.
struct Trial {
    const unsigned char* sample;
    size_t len;    // 0: a variant the preset does not weigh, never tried
    uint8_t tuning;
    uint64_t size; // compressed bytes, or NO_SIZE when liblzma refused or it was not tried
};

struct TrialRun {
    uint32_t preset;
    Trial* trials;
    size_t n;
    std::atomic<size_t> next{0};
    std::atomic<bool> no_memory{false}; // a thread could not have its buffer: the others stop
};

uint64_t trial_size(uint32_t preset, const Trial& t, unsigned char* out, size_t cap) {
    lzma_options_lzma opt;
    if (xz_tuned_options(preset, t.tuning, &opt) != 0) return NO_SIZE;
    // A dictionary larger than the sample finds nothing more; a smaller one
    // makes the match finder's tables small and quick to clear.
    opt.dict_size = static_cast<uint32_t>(std::min<uint64_t>(opt.dict_size, TRIAL_SAMPLE));
    const lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t pos = 0;
    if (lzma_raw_buffer_encode(chain, nullptr, t.sample, t.len, out, &pos, cap) != LZMA_OK) return NO_SIZE;
    return pos;
}

void* trial_worker(void* arg) {
    auto* run = static_cast<TrialRun*>(arg);
    const size_t cap = lzma_block_buffer_bound(TRIAL_SAMPLE);
    auto* out = static_cast<unsigned char*>(alloc_large(cap));
    if (out == nullptr) {
        run->no_memory = true;
        return nullptr;
    }
    for (size_t i = run->next++; i < run->n && !run->no_memory; i = run->next++) {
        if (run->trials[i].len > 0) run->trials[i].size = trial_size(run->preset, run->trials[i], out, cap);
    }
    std::free(out);
    return nullptr;
}

// Runs every trial on up to `threads` threads, the calling thread among them
// (core/workers.h: the others take no signal).
void run_trials(TrialRun* run, int threads) {
    const size_t most = static_cast<size_t>(std::clamp(threads, 1, MAX_TRIAL_THREADS));
    run_on_threads(static_cast<int>(std::min(run->n, most)), trial_worker, run);
}

// The variant that the sizes of one section's trials choose (a variant not
// tried has NO_SIZE).
uint8_t choose(const Trial* v) {
    const uint64_t preset = v[XZ_TUNE_PRESET].size;
    const uint64_t fast = v[XZ_TUNE_FAST].size;
    const uint64_t lng = v[XZ_TUNE_LONG].size;
    if (preset == NO_SIZE) return XZ_TUNE_PRESET;
    const uint64_t best_other = std::min(preset, fast);
    if (lng != NO_SIZE && lng * 1000 <= best_other * 985) return XZ_TUNE_LONG;
    if (fast != NO_SIZE && fast * 1000 <= preset * 1005) return XZ_TUNE_FAST;
    return XZ_TUNE_PRESET;
}

} // namespace

int xz_tuned_options(uint32_t preset, uint8_t tuning, lzma_options_lzma* opt) {
    if (lzma_lzma_preset(opt, preset)) return -1;
    if (tuning == XZ_TUNE_FAST && opt->mode == LZMA_MODE_FAST) {
        opt->nice_len = 32;
        opt->depth = 4;
    } else if (tuning == XZ_TUNE_FAST) {
        opt->mf = LZMA_MF_HC4;
        opt->nice_len = 32;
        opt->depth = 0;
    } else if (tuning == XZ_TUNE_LONG) {
        opt->nice_len = std::max<uint32_t>(opt->nice_len, 128);
    }
    return 0;
}

unsigned xz_tuning_variants(uint32_t preset) {
    constexpr unsigned FAST = 1u << XZ_TUNE_PRESET | 1u << XZ_TUNE_FAST;
    constexpr unsigned ALL = FAST | 1u << XZ_TUNE_LONG;
    lzma_options_lzma opt;
    if ((preset & LZMA_PRESET_EXTREME) != 0 || lzma_lzma_preset(&opt, preset)) return 0;
    const uint32_t level = preset & LZMA_PRESET_LEVEL_MASK;
    if (level == 0) return 0;
    return level <= 5 ? FAST : ALL;
}

int xz_tune_blocks(uint32_t preset, const unsigned char* text, uint64_t len, const uint64_t* starts,
                   size_t nstarts, const uint64_t* cuts, size_t ncuts, int threads, uint8_t* tuning) {
    const size_t nblocks = ncuts + 1;
    for (size_t b = 0; b < nblocks; ++b) tuning[b] = XZ_TUNE_PRESET;
    const unsigned variants = xz_tuning_variants(preset);
    if (variants == 0) return 0;

    // The section holding most of each block's bytes (sections and blocks
    // both ascend, so one walk pairs them).
    GrowArray<size_t> main_section{64};
    if (!main_section.reserve(nblocks)) return -1;
    size_t s = 0;
    for (size_t b = 0; b < nblocks; ++b) {
        const uint64_t lo = b == 0 ? 0 : cuts[b - 1];
        const uint64_t hi = b < ncuts ? cuts[b] : len;
        while (s + 1 < nstarts && starts[s + 1] <= lo) ++s;
        size_t best = s;
        uint64_t best_bytes = 0;
        for (size_t k = s; k < nstarts && starts[k] < hi; ++k) {
            const uint64_t a = std::max(starts[k], lo);
            const uint64_t e = std::min(k + 1 < nstarts ? starts[k + 1] : len, hi);
            if (e - a > best_bytes) {
                best_bytes = e - a;
                best = k;
            }
        }
        main_section.data[b] = best;
    }
    main_section.size = nblocks;

    // One trial of each variant for every long main section, in text order.
    GrowArray<Trial> trials{64};
    GrowArray<size_t> tried{64}; // the section of each group of VARIANTS trials
    for (size_t b = 0; b < nblocks; ++b) {
        const size_t k = main_section[b];
        if (tried.size > 0 && tried[tried.size - 1] == k) continue;
        const uint64_t a = nstarts == 0 ? 0 : starts[k];
        const uint64_t e = k + 1 < nstarts ? starts[k + 1] : len;
        if (e - a < TRIAL_SECTION_MIN) continue;
        if (!tried.push(k)) return -1;
        const unsigned char* sample = text + a + (e - a - TRIAL_SAMPLE) / 2;
        // A variant the preset does not weigh stays at NO_SIZE, untried.
        for (uint8_t v = 0; v < VARIANTS; ++v) {
            if (!trials.push(Trial{sample, (variants >> v & 1) != 0 ? TRIAL_SAMPLE : 0, v, NO_SIZE})) return -1;
        }
    }
    if (tried.size == 0) return 0;
    TrialRun run{preset, trials.data, trials.size};
    run_trials(&run, threads);
    if (run.no_memory) return -1;

    size_t g = 0;
    for (size_t b = 0; b < nblocks; ++b) {
        while (g < tried.size && tried[g] < main_section[b]) ++g;
        if (g < tried.size && tried[g] == main_section[b]) tuning[b] = choose(&trials[g * VARIANTS]);
    }
    return 0;
}
