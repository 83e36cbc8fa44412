// Whole-file reading and writing. Every failure ends the process through
// fail_fatal; the functions return only on success.
#pragma once

#include <cstdint>

// Largest input that load_file accepts: a size that fits a signed 32-bit count.
inline constexpr uint64_t MAX_INPUT_SIZE = 2147483647u;

// Reads the whole file at `path` (used exactly as given) into a new heap
// buffer that the caller releases with free(). Stores the byte count in *len.
// Files of 2^31 bytes or more are refused with "<path>: bad size" before
// anything is read.
unsigned char* load_file(const char* path, uint64_t* len);

// Writes `len` bytes from `data` (null allowed when len is 0) to `path`.
// Without `force` the file is created exclusively, so anything already under
// the name (a dangling symbolic link included) is refused with "<path> already
// exists (use -f to overwrite)" and left untouched. With `force` an existing
// file is truncated and rewritten in place. If writing or closing fails on a
// file this call created, that file is removed again.
void save_file(const char* path, const unsigned char* data, uint64_t len, int force);
