/*
 * Walks the arguments from `first`, setting a field of *opts for each option, and stops at the
 * first path, so anything after it, even "-f", counts as a path.
 */
#include "cli/args.h"

#include <climits>
#include <cstdio>
#include <cstring>

int read_preset(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    long long value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        value = value * 10 + (*s - '0');
        // Tested after each digit, so value is at most INT_MAX before the next multiplication;
        // without this, 4294967301 would leave the cast as 5.
        if (value > INT_MAX) return negative ? -1 : 10;
    }
    return static_cast<int>(negative ? -value : value);
}

int parse_options(int argc, char** argv, int first, CommandOptions* opts) {
    int i = first;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-' || a[1] == '\0') break; // a path: "x", "-" or ""
        if (std::strcmp(a, "-p") == 0) {
            if (i + 1 >= argc) {
                std::fputs("narvo: -p needs a preset\n", stderr);
                return 2;
            }
            // The next argument is taken whatever it looks like: "-p -e" gives preset 0 and leaves
            // extreme unset.
            int p = read_preset(argv[++i]);
            if (p < 0 || p > 9) {
                std::fputs("narvo: preset must be 0-9\n", stderr);
                return 2;
            }
            opts->preset = p;
        } else if (std::strcmp(a, "-e") == 0) {
            opts->extreme = 1;
        } else if (std::strcmp(a, "-f") == 0) {
            opts->force = 1;
        } else if (std::strcmp(a, "-v") == 0) {
            opts->verbose = 1;
        } else {
            std::fprintf(stderr, "narvo: unknown option %s\n", a);
            return 2;
        }
    }
    // Points into argv, not a copy; path_count is 0 when only options were given.
    opts->paths = argv + i;
    opts->path_count = argc - i;
    return 0;
}
