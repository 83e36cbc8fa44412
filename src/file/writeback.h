// Writeback while an output is produced. An output is synced before success
// (file/publish.h); left to itself the system writes the dirty pages out only
// when they are old or many, so the final fsync would wait for nearly the
// whole file. Here the disk's work starts on every finished stretch as soon
// as it is written, and the stretches more than WRITEBACK_LAG behind the
// newest are waited for, so the dirty pages in flight stay bounded and the
// final fsync waits only for the tail. Only a hint to the system: the bytes,
// the file and every outcome are as without it.
#pragma once

#include <cstdint>

// Writeback is started for every WRITEBACK_STEP bytes written in order.
inline constexpr uint64_t WRITEBACK_STEP = uint64_t{8} << 20;
// At most this much written in order may be dirty or under writeback at once.
inline constexpr uint64_t WRITEBACK_LAG = uint64_t{64} << 20;

// The writeback state of one output file. Plain data; all zero with fd -1
// is "nothing to do" (an output that is not a regular file).
struct Writeback {
    int fd;           // the regular file the bytes go to, or -1
    uint64_t started; // writeback has been started for [0, started) of what was written in order
    uint64_t waited;  // and waited for up to here
};

// The state for `fd`: active when it is a regular file.
Writeback writeback_for(int fd);

// Notes that [offset, offset + len) was just written. Written in order
// (offset is where the last stretch ended), a stretch of WRITEBACK_STEP
// bytes or more is handed to the disk and what lies WRITEBACK_LAG behind is
// waited for; a stretch written out of order (a placed piece) is handed to
// the disk on its own. Failures are ignored: the final fsync reports them.
// May be called from several threads at once: one lock, for every
// Writeback, guards the bookkeeping (not the system calls, which run after
// it is let go).
void writeback_note(Writeback* wb, uint64_t offset, uint64_t len);
