// CSV splitter and COLT1 encoder.
//
// The split is one pass over the input that records, per row, where it starts
// and how many fields it has, and per column the total length of its values;
// it also notes CR LF rows, bare LF rows and fields holding a raw LF. The
// emission then walks the rows once per column with a cursor per row, reading
// each field from the input again, so no per-field table is kept.
#include <cstdint>
#include <cstdlib>

#include "colt1/colt1.h"
#include "colt1/scan.h"
#include "core/growarray.h"

using colt1_scan::find_byte;
using colt1_scan::find_either;

namespace {

// Skips the quoted section that opens at `p` (which points at the opening
// quote). Returns the position just after the closing quote, or `end` when
// the quote is never closed or the input ends with it. Sets *has_lf when an
// LF lies inside the section.
inline const unsigned char* skip_quoted(const unsigned char* p, const unsigned char* end, bool* has_lf) {
    ++p;
    for (;;) {
        const unsigned char* q = find_byte(p, end, '"');
        if (!*has_lf && find_byte(p, q, '\n') != q) *has_lf = true;
        if (q == end) return end;
        if (q + 1 == end) return end;
        if (q[1] != '"') return q + 1;
        p = q + 2;
    }
}

// Offsets and counts are held in 32 bits for every input the program can load
// (below 2^31 bytes), halving the per-row table; larger in-memory inputs use
// 64 bits.
template <typename Off>
struct Split {
    GrowArray<Off> row_start{64};  // offset of each row's first byte; the emission's cursors
    GrowArray<Off> row_fields{64}; // fields of each row, at least 1
    GrowArray<uint64_t> col_len{256};   // total bytes of the values of each column
    ColtHeader header{};
    bool crlf_rows = false;
    bool lf_rows = false;
    bool raw_newline = false;
};

template <typename Off>
inline void add_field(Split<Off>& s, uint64_t col, uint64_t flen) {
    if (col == s.col_len.size) s.col_len.push(0);
    s.col_len[col] += flen;
}

template <typename Off>
inline void end_row(Split<Off>& s, uint64_t row_begin, uint64_t nfields) {
    s.row_start.push(static_cast<Off>(row_begin));
    s.row_fields.push(static_cast<Off>(nfields));
}

template <typename Off>
void split(const unsigned char* in, uint64_t len, Split<Off>& s) {
    const unsigned char* end = in + len;
    const unsigned char* p = in;
    const unsigned char* row_begin = in;
    uint64_t col = 0;
    for (;;) {
        const unsigned char* field_start = p;
        if (p < end && *p == '"') p = skip_quoted(p, end, &s.raw_newline);
        const unsigned char* d = find_either(p, end, ',', '\n');
        if (d == end) {
            // End of input: a last row without line ending, unless the input
            // ended right after a row's LF.
            if (field_start < end || col > 0) {
                add_field(s, col, static_cast<uint64_t>(end - field_start));
                end_row(s, static_cast<uint64_t>(row_begin - in), col + 1);
                s.header.final_newline = 0;
            } else {
                s.header.final_newline = 1;
            }
            return;
        }
        if (*d == ',') {
            add_field(s, col, static_cast<uint64_t>(d - field_start));
            ++col;
            p = d + 1;
            continue;
        }
        const unsigned char* fe = d;
        if (fe > field_start && fe[-1] == '\r') {
            s.crlf_rows = true;
            --fe;
        } else {
            s.lf_rows = true;
        }
        add_field(s, col, static_cast<uint64_t>(fe - field_start));
        end_row(s, static_cast<uint64_t>(row_begin - in), col + 1);
        col = 0;
        p = d + 1;
        row_begin = p;
    }
}

// The next field of a row whose cursor is `p`; moves the cursor past the
// field's delimiter. The quote rules are those of the split.
inline FieldSpan next_field(const unsigned char*& p, const unsigned char* end) {
    const unsigned char* start = p;
    const unsigned char* q = p;
    bool ignored = true;
    if (q < end && *q == '"') q = skip_quoted(q, end, &ignored);
    const unsigned char* d = find_either(q, end, ',', '\n');
    const unsigned char* fe = d;
    if (d < end && *d == '\n' && fe > start && fe[-1] == '\r') --fe;
    p = d < end ? d + 1 : end;
    return FieldSpan{start, static_cast<uint64_t>(fe - start)};
}

template <typename Off>
int encode(const unsigned char* input, uint64_t len, ByteBuffer* out, const char** message) {
    Split<Off> s;
    ColtHeader& h = s.header;
    h.uniform = 1;
    if (len > 0) {
        split(input, len, s);
        h.rows = s.row_start.size;
        h.crlf = s.crlf_rows ? 1 : 0;
        h.cols = 0;
        for (uint64_t r = 0; r < h.rows; ++r) {
            if (s.row_fields[r] > h.cols) h.cols = s.row_fields[r];
            if (s.row_fields[r] != s.row_fields[0]) h.uniform = 0;
        }
        if (s.crlf_rows && s.lf_rows) {
            *message = MSG_MIXED_ENDINGS;
            return -1;
        }
        if (s.raw_newline) {
            *message = MSG_RAW_NEWLINE;
            return -1;
        }
    }

    bytebuf_format(out, "COLT1 %zu %zu %d %d %d\n", static_cast<size_t>(h.rows), static_cast<size_t>(h.cols), h.crlf,
                   h.final_newline, h.uniform);
    if (h.uniform == 0) {
        ByteBuffer counts{};
        for (uint64_t r = 0; r < h.rows; ++r) {
            if (r > 0) bytebuf_append(&counts, ",", 1);
            bytebuf_format(&counts, "%zu", static_cast<size_t>(s.row_fields[r]));
        }
        bytebuf_format(out, "COUNTS %zu\n", static_cast<size_t>(counts.len));
        bytebuf_append(out, counts.data, counts.len);
        std::free(counts.data);
    }

    const unsigned char* end = input + len;
    for (uint64_t c = 0; c < h.cols; ++c) {
        bytebuf_format(out, "COL %zu\n", static_cast<size_t>(s.col_len[c] + h.rows - 1));
        for (uint64_t r = 0; r < h.rows; ++r) {
            if (r > 0) bytebuf_append(out, "\n", 1);
            if (c >= s.row_fields[r]) continue;
            const unsigned char* cursor = input + s.row_start[r];
            FieldSpan f = next_field(cursor, end);
            s.row_start[r] = static_cast<Off>(cursor - input);
            bytebuf_append(out, f.ptr, f.len);
        }
    }
    return 0;
}

} // namespace

int colt1_encode(const unsigned char* input, uint64_t len, ByteBuffer* out, const char** message) {
    if (len <= UINT32_MAX) return encode<uint32_t>(input, len, out, message);
    return encode<uint64_t>(input, len, out, message);
}
