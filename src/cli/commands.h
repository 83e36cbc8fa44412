// The command handlers. Each returns the exit status; failures end the
// process through fail_fatal and do not return.
#pragma once

#include "cli/options.h"

struct Colt1Plan;

int run_compress(const CommandOptions& opts);   // c
int run_decompress(const CommandOptions& opts); // d
int run_info(const CommandOptions& opts);       // info
int run_raw_encode(const CommandOptions& opts); // raw-enc
int run_raw_decode(const CommandOptions& opts); // raw-dec
int run_test(const CommandOptions& opts);       // test
int run_selftest();                             // selftest

// Writes the CSV of a validated COLT1 plan to `path` in pieces, by
// save_file's rules for `force`, rebuilt on up to `threads` threads. Shared
// by raw-dec and d.
void save_rebuilt(Colt1Plan* plan, const char* path, int force, int threads);
