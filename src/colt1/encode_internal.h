// The encoder with its options filled in by the caller, so that tests and
// fuzzing can hold every path against the others.
#pragma once

#include <cstdint>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "core/bytebuf.h"
#include "core/growarray.h"

// How the encoder runs. The public entry points take the fastest field scan
// (csv_fast_classifier) and the slot size rule, and release the input where
// their names say so.
struct EncodeOptions {
    CsvClassifyFn classify = nullptr; // finds the fields (see csv_classifier); null: byte by byte
    bool release = false;   // hand the input behind the copy pass back to the system (see colt1_encode_releasing)
    uint64_t slot_size = 0; // 0: the slot size rule; else every column's slot holds this many bytes
    int threads = 1;          // 2 or more: the split and the copy on threads (colt1/split_threads.h)
    uint64_t range_bytes = 0; // 0: the least range of rows a thread takes; else this many bytes
    uint64_t text_limit = UINT64_MAX; // a text built in memory longer than this: MSG_NO_MEMORY before it is allocated
};

// What the split found: everything the later stages need besides the input.
struct Split {
    ColtHeader h{0, 0, 0, 0, 1};
    GrowArray<uint64_t> col_len{256};   // total bytes of the values of each column
    GrowArray<uint64_t> row_fields{64}; // per-row field counts, kept only once the rows differ
};

// colt1_encode with `opts`. Output and messages are colt1_encode's.
int colt1_encode_with(const unsigned char* input, uint64_t len, const EncodeOptions& opts, ByteBuffer* out,
                      const char** message);

// colt1_encode_placed with `opts`; slots of a few bytes let small inputs go
// through many slots. Output, messages and calls are colt1_encode_placed's.
int colt1_encode_placed_with(const unsigned char* input, uint64_t len, const EncodeOptions& opts, PlacedSink* sink,
                             const char** message);
