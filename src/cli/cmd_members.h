// c, d and info on files of members (container/members.h), for the
// commands on one container (cmd_container.cpp) to hand a table or a file
// of members to.
#pragma once

#include "cli/fileio.h"
#include "cli/options.h"

// The commands on files of members (cmd_members.cpp). Each opens the input
// first; when it is not for members (c: a table that is one member; d and
// info: not a file of two or more members) it returns false with the
// whole input in *whole as load_input (c, d) or load_file (info, mapped
// false) gives it, and the caller goes on as for one container. Otherwise it
// does the whole command and returns true.
bool compress_members(const CommandOptions& opts, InputBytes* whole);
bool decompress_members(const CommandOptions& opts, InputBytes* whole);
bool info_members(const CommandOptions& opts, InputBytes* whole);
