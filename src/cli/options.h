// The parsed command line handed to every command handler.
#pragma once

#include <cstdint>

#include "container/thread_plan.h"

// How a long c or d tells the program side how far it has got: begin with
// the input's name and total size, update with the bytes done, end before
// anything else is printed. All null: nothing is shown.
struct ProgressHooks {
    void (*begin)(const char* name, uint64_t total) = nullptr;
    void (*update)(void* ctx, uint64_t done) = nullptr;
    void (*end)() = nullptr;
    void* ctx = nullptr; // what update is called with
};

struct CommandOptions {
    int force = 0;             // -f: an existing output may be replaced
    int verbose = 0;           // -v: print a sizes line after success
    int preset = 6;            // -p N: xz preset 0..9
    int extreme = 0;           // -e: extreme variant of the preset
    char** paths = nullptr;    // positional arguments, the argv strings themselves
    int path_count = 0;
    // Set from the environment, not the command line (cli/environment.h).
    int threads = 1;           // NARVO_THREADS: 1 one thread, 0 one per processor, N up to N
    uint64_t member_size = 0;  // NARVO_MEMBER_SIZE: bytes of table per member of c; 0 unset
    StageThreads stages;       // what each stage gets of it (cli/threads.h)
    ProgressHooks progress;    // the progress meter, when standard error is a terminal
    uint64_t memlimit = UINT64_MAX; // c and d: the codecs' memory limit (cli/memlimit.h)
};
