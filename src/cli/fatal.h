// The one fatal-error path of the program.
#pragma once

#include <cstddef>

// Writes "narvo: ", the printf-formatted message and a newline to standard
// error in one write, after removing an incomplete output that carries a name
// (cli/interrupt.h), then exits with status 1 through exit(), so that
// anything already written to standard output is flushed.
[[noreturn]] void fail_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Registers a function that fail_fatal calls before it writes anything, so
// that a line the program keeps on standard error (the progress meter) is
// erased first. One at a time; null removes it.
void fatal_set_hook(void (*hook)());

// Flushes standard output and ends the process through fail_fatal with
// "cannot write standard output: <reason>" when anything written to it was
// lost. Called once at the end of every command.
void finish_stdout();

// alloc_large (core/memory.h) for the program's own buffers: ends the
// process with "out of memory" when the memory cannot be had; a request of
// 0 bytes allocates 1 byte so the result can always be freed.
void* xmalloc(size_t n);
