// The progress meter: one line on standard error (a terminal) while a long
// c or d runs, for example
//   narvo: data.csv  37%  95.0 MiB of 256 MiB  1.6 MiB/s  1:40 left
// It first appears after about a second of work, is redrawn at most four
// times a second, always fits the terminal's width (asked again after
// SIGWINCH) and never ends a line; it is erased when the work ends, before
// any error message, and when the process is interrupted. A thread of its
// own draws the line, so it moves while the work reports nothing; the calls
// below come from the main thread, but for progress_update, which any
// thread of the work may call between progress_begin and progress_end.
#pragma once

#include <cstdint>

// Starts measuring the work on `name` (kept, not copied) of `total` units
// (the input's bytes, or bytes weighted by what they cost). Also makes an
// interrupt erase the line.
void progress_begin(const char* name, uint64_t total);

// Tells that `done` units of the total are done (ctx is unused); draws the
// line when it is due. The time left is measured from the first call, so
// work done before it (reported by that call) does not set the speed.
// A smaller `done` than before is taken as the larger one.
void progress_update(void* ctx, uint64_t done);

// Erases the line if it was drawn and stops measuring.
void progress_end();

// With `processors` more than 1 the line may end with a hint that
// NARVO_THREADS=0 would use them, while much time is left and the width
// allows. Called before progress_begin; 0 or 1: no hint.
void progress_offer_threads(int processors);
