// Writing every byte of a buffer to a descriptor: the one write loop of the
// program, for outputs, the copy of a finished output into place, the fatal
// diagnostic and the progress meter.
#pragma once

#include <cstdint>

// Writes all `len` bytes at `data` (null allowed when len is 0) to `fd`: at
// file offset `offset` and on when it is 0 or more (pwrite, the descriptor's
// own position untouched), else where the descriptor stands. Calls move at
// most 1 GiB each and are retried when a signal interrupts them. Returns 0,
// or -1 when a call fails or writes nothing (errno then tells why, EIO for a
// call that wrote nothing). Async-signal-safe: a signal handler may use it.
int write_all(int fd, const void* data, uint64_t len, int64_t offset);

// Copies `len` bytes of `from`, read from offset `from_at` (pread), to `to`
// as write_all writes them (`to_at`: its offset, or -1 for where the
// descriptor stands), through a buffer of 1 MiB. Returns 0, or an errno:
// ENOMEM when the buffer cannot be had, EIO when `from` ends early, the
// failed call's otherwise. Not async-signal-safe (it allocates).
int copy_range(int from, uint64_t from_at, int to, int64_t to_at, uint64_t len);
