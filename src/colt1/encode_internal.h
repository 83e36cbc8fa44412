// The encoder with its field scan or its slot size chosen by the caller, so
// that tests and fuzzing can hold every path against the others.
#pragma once

#include <cstdint>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "core/bytebuf.h"

// colt1_encode with the fields found through `classify` (see csv_classifier),
// or byte by byte when it is null. Output and messages are colt1_encode's.
int colt1_encode_with(const unsigned char* input, uint64_t len, CsvClassifyFn classify, ByteBuffer* out,
                      const char** message);

// colt1_encode_placed with slots of `slot_size` bytes (at least 1) for every
// column that has slots, and without handing back the input's memory, so
// that small inputs go through many slots.
int colt1_encode_placed_with(const unsigned char* input, uint64_t len, uint64_t slot_size, PlacedSink* sink,
                             const char** message);
