// The encoder's split and its copy pass (in memory, or placed through
// slots) with the rows cut into ranges, each range taken by a thread of its
// own. The text, every message and every refusal are the one-thread
// encoder's, for any count of threads.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "colt1/encode_internal.h"
#include "colt1/rooms.h"

// The most ranges the rows are cut into.
inline constexpr uint64_t SPLIT_RANGES_MAX = 256;

// Where split_on_threads cut the rows, and what the copy pass needs to know
// of each range. Owns col_at and rooms.
struct SplitRanges {
    uint64_t count = 0;                       // ranges; 0 when the split ran on one thread
    uint64_t at[SPLIT_RANGES_MAX + 1] = {};   // range i is the input bytes [at[i], at[i + 1])
    uint64_t rows[SPLIT_RANGES_MAX + 1] = {}; // the rows before range i (rows[count]: all of them)
    uint64_t cols = 0;                        // the table's columns
    uint64_t* col_at = nullptr;               // (count + 1) x cols: the bytes of each column's values in the ranges before
    int threads = 1;                          // threads for the copy pass (no more than there are ranges)
    ColumnOut* rooms = nullptr;               // threads x cols: each copy thread's room per column

    SplitRanges() = default;
    SplitRanges(const SplitRanges&) = delete;
    SplitRanges& operator=(const SplitRanges&) = delete;
    ~SplitRanges() {
        std::free(col_at);
        std::free(rooms);
    }
};

// The split of the `len` bytes of `input` on up to opts.threads threads
// (at most COLT1_SPLIT_THREADS_MAX), into `sp` (passed fresh) and `ranges`
// (passed fresh), with the copy pass's tables. A first pass finds the state of the quotes at a cut
// every so many bytes, and from it the first row that starts after each
// cut; a second classifies and counts each range of rows on a thread and
// adds up what the ranges found. Returns
//   0  with sp exactly what the one-thread split gives for the input and
//      ranges->count >= 2;
//   1  with sp and ranges untouched, when the input is too small to cut
//      or the input changed between the two passes (a range did not end
//      where a row ends): the caller then splits on one thread;
//  -1  with *message set to MSG_MIXED_ENDINGS or MSG_RAW_NEWLINE, as the
//      one-thread split refuses, or to "out of memory" when its tables
//      cannot be had.
// Reads only `input`; each pass reads every byte once.
int split_on_threads(const unsigned char* input, uint64_t len, const EncodeOptions& opts, Split* sp,
                     SplitRanges* ranges, const char** message);

// The copy pass of the in-memory text on ranges->threads threads, one range
// of rows at a time: each field of the input is written to its column's blob,
// which starts at blob[c] in the text, at the place the totals of the ranges
// before give it. Checks what it reads exactly as the one-thread copy pass
// does (every row's field count and line ending, every range's rows, every
// column's room, no LF inside quotes), each range against what the split
// found there, and returns true when the input is not what the split saw;
// false means the text is exactly the one-thread encoder's for the input as
// this pass read it. With opts.release, the input behind each range's walk
// is handed back to the system as it goes.
// REQUIRES: sp and ranges from split_on_threads (returned 0) for this input;
// blob[c] has room for column c's whole blob.
bool copy_on_threads(const unsigned char* input, const Split& sp, const SplitRanges& ranges, const EncodeOptions& opts,
                     unsigned char* const* blob);

// The copy pass of the placed text on `threads` threads (2 to
// ranges->threads), one range of rows at a time, with copy_on_threads'
// checks and answer: each worker w writes the range's piece of column c
// into a slot of its own, at slots + (w * cols + c) * pl->slot, and puts
// the slot through pl->sink each time it fills and at the range's end, at
// the piece's place in the text (column c's blob begins at blob_at[c]).
// Puts come from every worker at once. Once a put has failed (pl->rc),
// no worker starts another put or range; the answer then means nothing.
// REQUIRES: as for copy_on_threads; room for threads x cols slots at
// `slots`; pl->sink takes concurrent puts.
bool place_on_threads(const unsigned char* input, const Split& sp, const SplitRanges& ranges, const EncodeOptions& opts,
                      const uint64_t* blob_at, int threads, unsigned char* slots, Placing* pl);
