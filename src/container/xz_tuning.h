// Encoder options per block of the threaded encoder, chosen for each column
// by a trial on a sample of it. Part of the .xz stage: nothing here prints or
// touches files.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

// How the LZMA2 options of a block differ from those of the preset.
enum XzTuning : uint8_t {
    XZ_TUNE_PRESET = 0, // the preset's own options
    XZ_TUNE_FAST = 1,   // hash-chain match finder, nice length 32: a third to half the time
    XZ_TUNE_LONG = 2,   // nice length 128: more time, the longer matches of a repetitive column
};

// The LZMA2 options of `preset` (0..9, LZMA_PRESET_EXTREME or'ed in) with
// `tuning` applied. Returns 0, or -1 for a preset liblzma does not know.
int xz_tuned_options(uint32_t preset, uint8_t tuning, lzma_options_lzma* opt);

// Chooses tuning[b] for every block b (ncuts + 1 entries) of a COLT1 text of
// `len` bytes that the threaded encoder ends at `cuts` (ascending, inside
// the text), whose sections start at `starts` (ascending, the first 0).
// A block takes the options of the section that holds most of its bytes.
// Each such section of at least TRIAL_SECTION_MIN bytes is tried on a sample
// from its middle, once with each variant of the preset: the long variant is
// taken when it makes the sample 1.5 % smaller than both others, else the
// fast one when it is within 0.5 % of the preset's. Every other block, and
// every block of a preset that already uses a hash-chain match finder (0 to
// 3, but not with LZMA_PRESET_EXTREME),
// keeps the preset's options. The choice follows from the text and the
// preset alone, never from the machine: the trials run on up to `threads` threads, which changes
// when they are done, never what they find. Returns 0, or -1 when a table
// or a trial's buffer, on whichever thread, cannot be had ("out of memory";
// every block then keeps the preset's options).
[[nodiscard]] int xz_tune_blocks(uint32_t preset, const unsigned char* text, uint64_t len, const uint64_t* starts,
                    size_t nstarts, const uint64_t* cuts, size_t ncuts, int threads, uint8_t* tuning);

// The most threads xz_tune_blocks uses; a larger count uses that many.
inline constexpr int XZ_TRIAL_THREADS_MAX = 64;

// Bytes of a section's sample, and the shortest section that gets a trial.
inline constexpr uint64_t TRIAL_SAMPLE = uint64_t{256} << 10;
inline constexpr uint64_t TRIAL_SECTION_MIN = uint64_t{1} << 20;
