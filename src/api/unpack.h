// A decompression stopped before its rebuild, for a caller of the library's
// own (the Python module) that hands the table out in pieces as it rebuilds
// it: the same steps, checks and error records as narvo_decompress, up to
// the rebuild, which the caller then runs (colt1_rebuild_threaded) on the
// plan. Not part of the C interface: libnarvo exports none of it.
#pragma once

#include <cstddef>

#include "colt1/colt1.h"
#include "narvo.h"

// A container's COLT1 text, validated against its header, and the plan of
// its rebuild.
struct UnpackedTable {
    unsigned char* colt = nullptr; // the text (heap; released by the owner with free())
    Colt1Plan plan;                // refers into `colt`
    int rebuild_threads = 1;       // the rebuild's threads for the context's request
};

// What narvo_decompress does with `len` bytes of one container (a file of
// members is refused as one container would be) before it rebuilds the
// CSV, with the context's threads and memory limit (null: the defaults):
// the header and the .xz stream checked, the stream decoded, the
// text validated, its CSV's length compared with the header's. Returns
// NARVO_OK with `out` (passed fresh) filled, or the code and message
// narvo_decompress gives for the same container, with out->colt null. The
// memory limit counts the text and the plan's tables, not the CSV.
int api_unpack_table(narvo_dctx* ctx, const void* container, size_t len, UnpackedTable* out, narvo_error* err);
