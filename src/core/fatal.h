// The one fatal-error path of the program.
#pragma once

// Writes "narvo: ", the printf-formatted message and a newline to standard
// error, then exits with status 1 through exit(), so that anything already
// written to standard output is flushed.
[[noreturn]] void fail_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output and ends the process through fail_fatal with
// "cannot write standard output: <reason>" when anything written to it was
// lost. Called once at the end of every command.
void finish_stdout();
