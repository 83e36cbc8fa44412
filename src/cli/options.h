// The parsed command line handed to every command handler.
#pragma once

struct CommandOptions {
    int force = 0;             // -f: an existing output may be replaced
    int verbose = 0;           // -v: print a sizes line after success
    int preset = 6;            // -p N: xz preset 0..9
    int extreme = 0;           // -e: extreme variant of the preset
    char** paths = nullptr;    // positional arguments, the argv strings themselves
    int path_count = 0;
};
