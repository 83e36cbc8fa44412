// d on a file of members: each member decoded and checked as d decodes one
// container, and their tables written in file order into one output; with
// threads the next member is decoded while the current one is written.
#pragma once

#include <cstdint>

#include "cli/fileio.h"
#include "cli/input_pieces.h"
#include "cli/options.h"
#include "container/members.h"

// Decodes the `n` members `spans` of the input at opts.paths[0] (read at
// their offsets through `r`, a regular file, or, when `data` is not null,
// lying in the whole input `data`) and appends their tables in order to
// `out`, which stays open; returns the table's length. With `out` null
// every member is decoded and checked the same way and nothing is rebuilt
// or written (the caller's output could not be opened, and is reported once
// the input has turned out sound). The meter, begun by
// the caller over the input's bytes, moves through every member's bytes
// as it is decoded and written, and reaches the total once every member
// is written.
//
// With opts.stages.decoder above 1 and memory for two members
// (members_in_flight with opts.memlimit), member i + 1 is read, decoded
// and checked on a thread of its own while member i is rebuilt and
// written; otherwise one member after another, on the calling thread. The
// output, the messages and the failure reported are the same either way:
// every member gets the whole of opts.memlimit as d gives one container,
// and the first member in file order that fails ends the process as the
// members before it have been written ("cannot read <path>", "out of
// memory", or fail_unpacked's message with the output dropped first).
uint64_t decode_members(const CommandOptions& opts, InputReader* r, const unsigned char* data,
                        const MemberSpan* spans, uint64_t n, OutputFile* out);
