// What narvo takes from the environment. The command line is the program's
// interface; these variables only choose how c and d use the machine, never
// what they produce.
#pragma once

#include "cli/options.h"

// Reads NARVO_THREADS into opts->threads: unset, empty or "1" is 1 (one
// thread, exactly as without the variable), "0" one thread per processor,
// N up to N threads. Anything else (not a decimal whole number, or above
// liblzma's limit of 16384) writes "narvo: NARVO_THREADS must be a whole
// number from 0 to 16384 (0 = one thread per processor)" on standard error
// and returns 2; otherwise returns 0.
int read_thread_setting(CommandOptions* opts);

// Reads NARVO_MEMBER_SIZE into opts->member_size for c: unset or empty
// leaves 0 (c's default: one member up to MAX_INPUT_SIZE bytes of table,
// members of MEMBER_SIZE_DEFAULT beyond); otherwise a decimal number of
// bytes of at least 1, with an optional K, M or G (times 1024, 1024^2,
// 1024^3) and nothing else. Anything else writes "narvo: NARVO_MEMBER_SIZE
// must be a whole number of bytes, at least 1, with an optional K, M or G"
// on standard error and returns 2; otherwise returns 0.
int read_member_setting(CommandOptions* opts);

// Fills opts->progress with the progress meter when standard error is a
// terminal, NARVO_PROGRESS is not "0" and the output is not that terminal
// or the one on standard output (d -f x.narvo /dev/stdout); on one thread (call after
// read_thread_setting) the meter is told the processor count for its hint.
void choose_progress(CommandOptions* opts);
