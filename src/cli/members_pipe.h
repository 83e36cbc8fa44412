// d of a pipe longer than one container can be: a sequence of members
// decoded as it arrives (container/member_stream.h), each member's table
// written to the output in order, so that a pipe of any length goes
// through in about one member's memory beyond what is read to learn its
// length.
#pragma once

#include <cstdint>

#include "cli/input_pieces.h"
#include "cli/options.h"

// For d on the input `r`, opened and nothing taken yet. A regular file, or
// a pipe that ends within `limit` bytes (MAX_INPUT_SIZE for the program; a
// test may give less), is left to the caller: returns false with the
// pipe's bytes buffered in `r`, for input_reader_whole. A longer pipe is
// accepted only as a sequence of whole members: they are decoded as they
// come, with the threads and memory limit of opts, into opts.paths[1]
// (opened once the first member is decoded, published whole at the end, as
// for every d); then `r` is closed and true returned (after the -v line).
// Anything else ends the process as such a pipe always ended, with
// "<path>: bad size" (one container alone, a header that is not a
// container's, a damaged or cut member, a byte or padding after the last
// one), also when memory runs out before two members have come whole
// ("out of memory" after); the output is left absent. An output that
// cannot be opened (an existing file without force, a folder that takes
// none) is reported with output_open's message only once the whole pipe
// has turned out to be members.
bool decompress_long_pipe(const CommandOptions& opts, InputReader* r, uint64_t limit);
