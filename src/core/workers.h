// Threads that take no signal sent to the process. The handlers of the
// interrupts (cli/interrupt.h) must run on the calling thread, so every
// helper thread of the program starts with every signal blocked but those
// that a thread's own fault raises (SIGBUS, SIGSEGV, SIGFPE, SIGILL), which
// cannot be blocked to any effect and are handled on the thread that faulted;
// these two calls are how such threads are made.
#pragma once

#include <pthread.h>

// The most threads run_on_threads starts at once.
inline constexpr int WORKERS_MAX = 64;

// Starts fn(arg) on a new thread with every signal blocked but the four
// fault signals; the calling thread's mask is as it was on return. Returns false, having started
// nothing, when the system makes no thread.
bool start_quiet_thread(pthread_t* t, void* (*fn)(void*), void* arg);

// Runs fn(arg) on `count` threads at once (clamped to 1..WORKERS_MAX): the
// calling thread and count - 1 quiet threads, or fewer when the system makes
// fewer, and returns once every one has returned. fn shares its work out
// through `arg`, so that however many run, all of it is done.
void run_on_threads(int count, void* (*fn)(void*), void* arg);

// A crew of threads for a pool that outlives one call: starts up to
// `count` (at least 1) quiet threads running fn(arg), their handles in a
// new array *threads. Returns how many started; with none, *threads is
// null. The pool tells its threads to return, then crew_join joins the `n`
// of them and releases the array.
int crew_start(int count, void* (*fn)(void*), void* arg, pthread_t** threads);
void crew_join(pthread_t* threads, int n);
