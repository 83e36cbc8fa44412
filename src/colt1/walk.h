// Walking the values of a validated COLT1 plan in row order; shared by the
// one-thread rebuild and the rebuild that splits the rows over threads.
#pragma once

#include <cstdint>

#include "colt1/colt1.h"
#include "colt1/scan.h"
#include "core/growarray.h"
#include "core/sink.h"

// Cursor over one column's values: the next value starts at p, the blob
// ends at end.
struct ColumnCursor {
    const unsigned char* p;
    const unsigned char* end;
};

// The next value of a column: it ends at the next LF of its blob, or at the
// blob's end. The search may look past the blob (never past the text), which
// lets the scan use whole 16-byte loads.
inline FieldSpan next_value(ColumnCursor& b, const unsigned char* text_end) {
    const unsigned char* p = b.p;
    if (p == b.end) return FieldSpan{p, 0};
    const unsigned char* e = colt1_scan::find_byte(p, text_end, '\n');
    if (e >= b.end) {
        e = b.end;
        b.p = b.end;
    } else {
        b.p = e + 1;
    }
    return FieldSpan{p, static_cast<uint64_t>(e - p)};
}

// Walks rows [r0, r1) of the rebuilt table, with `cur` at the first value of
// row r0 in every column: on_field(field, column_index) for each field the
// row keeps, on_row_end(row) after it. Leaves `cur` at row r1.
template <typename OnField, typename OnRowEnd>
void walk_rows(const Colt1Plan& plan, ColumnCursor* cur, uint64_t r0, uint64_t r1, OnField on_field,
               OnRowEnd on_row_end) {
    const ColtHeader& h = plan.header;
    for (uint64_t r = r0; r < r1; ++r) {
        const uint64_t k = h.uniform ? h.cols : plan.counts[r];
        for (uint64_t c = 0; c < h.cols; ++c) {
            FieldSpan f = next_value(cur[c], plan.text_end);
            if (c < k) on_field(f, c); // a field beyond the row's count is not used
        }
        on_row_end(r);
    }
}

// Cursors at row 0 of every column, in `cur` (passed empty). Returns false,
// with `cur` still empty, when its storage cannot be had.
[[nodiscard]] inline bool start_cursors(const Colt1Plan& plan, GrowArray<ColumnCursor>* cur) {
    if (!cur->reserve(plan.header.cols)) return false;
    for (uint64_t c = 0; c < plan.header.cols; ++c) {
        const FieldSpan& b = plan.blobs[c];
        cur->data[c] = ColumnCursor{b.ptr, b.ptr + b.len};
    }
    cur->size = plan.header.cols;
    return true;
}

// Rebuilds the CSV bytes of rows [r0, r1) of a validated plan into `sink`,
// with `cur` at row r0 as for walk_rows. With a null flush the window must
// hold the rows' bytes and two more; *written is then set to the bytes
// written. Returns 0, or the first non-zero value the sink's flush returned.
// Touches nothing but `cur`, the sink and what the sink's flush touches.
int colt1_rebuild_rows(const Colt1Plan& plan, ColumnCursor* cur, uint64_t r0, uint64_t r1, ByteSink* sink,
                       uint64_t* written);

// colt1_rebuild_threaded with pieces of about `piece_bytes` of CSV instead
// of its own size, so that tests and fuzzing reach many pieces on small
// tables.
int colt1_rebuild_in_pieces(Colt1Plan* plan, ByteSink* sink, int threads, uint64_t piece_bytes);
