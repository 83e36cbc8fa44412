// The command handlers. Each returns the exit status; failures end the
// process through fail_fatal and do not return.
#pragma once

#include "cli/options.h"

#include <cstdint>

struct Colt1Plan;
struct FileMeta;
struct OutputFile;

int run_compress(const CommandOptions& opts);   // c
int run_decompress(const CommandOptions& opts); // d
int run_info(const CommandOptions& opts);       // info
int run_raw_encode(const CommandOptions& opts); // raw-enc
int run_raw_decode(const CommandOptions& opts); // raw-dec
int run_test(const CommandOptions& opts);       // test
int run_selftest();                             // selftest

// Writes the CSV of a validated COLT1 plan to `path` in pieces, by
// save_file's rules for `force`, rebuilt on up to `threads` threads; the
// output inherits `from` (output_open). Shared by raw-dec and d.
void save_rebuilt(Colt1Plan* plan, const char* path, int force, const FileMeta* from, int threads);

// The same into an output already opened with output_open, which it closes.
void write_rebuilt(Colt1Plan* plan, OutputFile* out, int threads);

// Ends the process with "<path>: already a narvo container (use d to
// decompress)" when the input of c or raw-enc is a container
// (looks_like_container), so that swapped paths cannot bury a table in a
// container of its container. Returns otherwise.
void refuse_container_input(const char* path, const unsigned char* data, uint64_t len);
