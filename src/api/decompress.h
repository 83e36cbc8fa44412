// The decompression of one container in memory up to its rebuild, shared
// by the one-shot calls (api/decompress.cpp) and the Python module's entry
// (api/unpack.h).
#pragma once

#include <cstddef>

#include "api/context.h"
#include "colt1/colt1.h"
#include "narvo.h"

// The `len` container bytes at `data` checked and decoded with the
// context's threads and memory limit: the COLT1 text in *colt (heap,
// released with free(); null on failure), validated against the header,
// with its plan in *plan and the rebuild's threads in *rebuild_threads.
// `csv_in_memory`: the CSV is to be rebuilt into a buffer of the
// library's, which the memory limit then counts too. Returns NARVO_OK, or
// the code with `err` filled as narvo_decompress reports that container.
int api_unpack_checked(const narvo_dctx& c, const unsigned char* data, size_t len, bool csv_in_memory,
                       unsigned char** colt, Colt1Plan* plan, int* rebuild_threads, narvo_error* err);
