// The command handlers. Each returns the exit status; failures end the
// process through fail_fatal and do not return.
#pragma once

#include "cli/options.h"

int run_compress(const CommandOptions& opts);   // c
int run_decompress(const CommandOptions& opts); // d
int run_info(const CommandOptions& opts);       // info
int run_raw_encode(const CommandOptions& opts); // raw-enc
int run_raw_decode(const CommandOptions& opts); // raw-dec
int run_test(const CommandOptions& opts);       // test
int run_selftest();                             // selftest
