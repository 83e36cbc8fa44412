// The progress meter: one line on standard error (a terminal) while a long
// c or d runs, for example
//   narvo: data.csv  37%  95.0 of 256 MiB  1.6 MiB/s  1:40 left
// It first appears after about a second of work, is redrawn at most four
// times a second, and is erased when the work ends, before any error
// message, and when the process is interrupted. Main thread only.
#pragma once

#include <cstdint>

// Starts measuring the work on `name` (kept, not copied) of `total` bytes.
void progress_begin(const char* name, uint64_t total);

// Tells that `done` bytes of the total are done (ctx is unused); draws the
// line when it is due.
void progress_update(void* ctx, uint64_t done);

// Erases the line if it was drawn and stops measuring.
void progress_end();
