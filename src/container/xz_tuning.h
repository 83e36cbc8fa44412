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
    XZ_TUNE_FAST = 1,   // a shallower search: a third to half the time (see xz_tuned_options)
    XZ_TUNE_LONG = 2,   // nice length 128: more time, the longer matches of a repetitive column
};

// The LZMA2 options of `preset` (0..9, LZMA_PRESET_EXTREME or'ed in) with
// `tuning` applied. XZ_TUNE_FAST is, for the presets of liblzma's fast mode
// (0 to 3), nice length 32 and search depth 4; for the others the hash-chain
// match finder with nice length 32. Returns 0, or -1 for a preset liblzma
// does not know.
int xz_tuned_options(uint32_t preset, uint8_t tuning, lzma_options_lzma* opt);

// Which variants the trials of `preset` weigh, as bits (1 << XzTuning); 0
// when its blocks all keep the preset's options. Each preset of the ladder
// asks for more than the one below, so the variants grow with it: presets 1
// to 5 may take the faster search where it costs nearly nothing, presets 6
// to 9 also the longer matches, and preset 0 (whose search is already the
// shallowest) and every extreme preset (the smallest output, whatever its
// time) keep the preset's options.
unsigned xz_tuning_variants(uint32_t preset);

// Chooses tuning[b] for every block b (ncuts + 1 entries) of a COLT1 text of
// `len` bytes that the threaded encoder ends at `cuts` (ascending, inside
// the text), whose sections start at `starts` (ascending, the first 0).
// A block takes the options of the section that holds most of its bytes.
// Each such section of at least TRIAL_SECTION_MIN bytes is tried on a sample
// from its middle, once with each variant xz_tuning_variants allows: the
// long variant is taken when it makes the sample 1.5 % smaller than both
// others, else the fast one when it is within 0.5 % of the preset's. Every
// other block keeps the preset's options. The choice follows from the text
// and the preset alone, never from the machine: the trials run on up to
// `threads` threads, which changes when they are done, never what they
// find. Returns 0, or -1 when a table or a trial's buffer, on whichever
// thread, cannot be had ("out of memory"; every block then keeps the
// preset's options).
[[nodiscard]] int xz_tune_blocks(uint32_t preset, const unsigned char* text, uint64_t len, const uint64_t* starts,
                    size_t nstarts, const uint64_t* cuts, size_t ncuts, int threads, uint8_t* tuning);

// The most threads xz_tune_blocks uses; a larger count uses that many.
inline constexpr int XZ_TRIAL_THREADS_MAX = 64;

// Bytes of a section's sample, and the shortest section that gets a trial.
inline constexpr uint64_t TRIAL_SAMPLE = uint64_t{256} << 10;
inline constexpr uint64_t TRIAL_SECTION_MIN = uint64_t{1} << 20;
