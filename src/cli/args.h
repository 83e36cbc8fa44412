// Command-line parsing of the narvo entry.
#pragma once

#include "cli/options.h"

// Result of parse_options: 0 when the options were read, otherwise the exit
// status (2) after the message has been written to standard error.
int parse_options(int argc, char** argv, int first, CommandOptions* opts);

// Reads a preset value the way atoi does (leading white space, optional sign,
// decimal digits up to the first other byte, 0 without digits). A value whose
// digits exceed the int range reads as -1 or 10 by its sign, so it is always
// refused as out of range rather than wrapping into 0..9.
int read_preset(const char* text);
