// The encoder with its field scan chosen by the caller, so that tests and
// fuzzing can hold every scan against the others.
#pragma once

#include <cstdint>

#include "colt1/classify.h"
#include "core/bytebuf.h"

// colt1_encode with the fields found through `classify` (see csv_classifier),
// or byte by byte when it is null. Output and messages are colt1_encode's.
int colt1_encode_with(const unsigned char* input, uint64_t len, CsvClassifyFn classify, ByteBuffer* out,
                      const char** message);
