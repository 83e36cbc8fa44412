// What narvo takes from the environment. The command line is the program's
// interface; these variables only choose how c and d use the machine, never
// what they produce.
#pragma once

#include "cli/options.h"

// Reads NARVO_THREADS into opts->threads: unset, empty or "1" is 1 (one
// thread, exactly as without the variable), "0" one thread per processor,
// N up to N threads. Anything else (not a decimal whole number, or above
// liblzma's limit of 16384) writes "narvo: NARVO_THREADS must be a whole
// number (0 = one thread per processor)" on standard error and returns 2;
// otherwise returns 0.
int read_thread_setting(CommandOptions* opts);

// Fills opts->progress with the progress meter when standard error is a
// terminal, NARVO_PROGRESS is not "0" and the output is not that terminal
// or the one on standard output (d -f x.narvo /dev/stdout); on one thread (call after
// read_thread_setting) the meter is told the processor count for its hint.
void choose_progress(CommandOptions* opts);
