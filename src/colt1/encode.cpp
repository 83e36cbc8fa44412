// CSV splitter and COLT1 encoder.
//
// Two passes over the input, both in row order:
//  1. the split finds rows and fields and records, per column, the total
//     length of its values (and, only for ragged tables, each row's field
//     count); it also notes CR LF rows, bare LF rows and fields holding a raw
//     LF, so a rejection is known before anything is written;
//  2. from those totals the exact place of every column blob in the output is
//     known, so the output is allocated once and a second scan copies each
//     field straight to the write position of its column.
// No per-field table is kept: besides the input and the output, the encoder
// holds a few numbers per column (and one count per row for ragged tables).
//
// Both passes find fields through the block classifier (colt1/classify.h),
// a chunk of input at a time; from the first chunk the classifier cannot
// follow, the rest of the input is split byte-wise by the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"
#include "colt1/scan.h"
#include "core/growarray.h"
#include "core/memory.h"

using colt1_scan::BlockScanner;
using colt1_scan::find_byte;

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
        if (q + 1 >= end) return end; // unclosed, or the quote is the last byte
        if (q[1] != '"') return q + 1;
        p = q + 2;
    }
}

// The last field of a row, from `fs` to the LF at `lf`, column `col`: a
// non-empty field that ends in CR makes a CR LF row, whose CR is not part of
// the field (terminated = 2); otherwise it is a bare LF row (1).
template <typename OnField, typename OnRowEnd>
inline void end_row_at_lf(const unsigned char* fs, const unsigned char* lf, uint64_t col, OnField& on_field,
                          OnRowEnd& on_row_end) {
    const unsigned char* fe = lf;
    int kind = 1;
    if (fe > fs && fe[-1] == '\r') {
        kind = 2;
        --fe;
    }
    on_field(FieldSpan{fs, static_cast<uint64_t>(fe - fs)}, col);
    on_row_end(col + 1, kind);
}

// End of input at `end` with field `col` open at `fs`: a last row without
// line ending (terminated = 0), unless the input ended right after a row's LF.
template <typename OnField, typename OnRowEnd>
inline void end_input(const unsigned char* fs, const unsigned char* end, uint64_t col, OnField& on_field,
                      OnRowEnd& on_row_end) {
    if (fs < end || col > 0) {
        on_field(FieldSpan{fs, static_cast<uint64_t>(end - fs)}, col);
        on_row_end(col + 1, 0);
    }
}

// Walks the fields of the input in order by the split's transition rules and
// calls on_field(field, column) for each field (a FieldSpan view into the
// input) and on_row_end(fields, terminated) at the end of each row. A row ended by an
// LF whose last field is non-empty and ends in CR is a CR LF row: the CR is
// not part of the field and on_row_end receives terminated = 2; a bare LF
// row gives 1, a last row without line ending 0. The walk starts at offset
// `from`, which must be the start of field `col` of a row.
template <typename OnField, typename OnRowEnd>
void walk_fields(const unsigned char* in, uint64_t len, uint64_t from, uint64_t col, bool* has_lf, OnField on_field,
                 OnRowEnd on_row_end) {
    const unsigned char* end = in + len;
    BlockScanner delims(in, end, ',', '\n');
    const unsigned char* p = in + from;
    for (;;) {
        const unsigned char* field_start = p;
        if (p < end && *p == '"') p = skip_quoted(p, end, has_lf);
        const unsigned char* d = in + delims.next(static_cast<uint64_t>(p - in));
        if (d == end) {
            end_input(field_start, end, col, on_field, on_row_end);
            return;
        }
        if (*d == ',') {
            on_field(FieldSpan{field_start, static_cast<uint64_t>(d - field_start)}, col);
            ++col;
            p = d + 1;
            continue;
        }
        end_row_at_lf(field_start, d, col, on_field, on_row_end);
        col = 0;
        p = d + 1;
    }
}

// Input classified at a time: 8 KiB, whose masks stay in the first-level cache.
constexpr uint64_t CHUNK_BLOCKS = 128;
constexpr uint64_t CHUNK_BYTES = CHUNK_BLOCKS * 64;

// walk_fields with the fields found through the classifier `classify`:
// the same calls in the same order. Sets *has_lf as walk_fields does.
//
// A row with as many fields as the row before is taken by a loop whose
// branches go the expected way (commas, then one LF), so a regular table
// costs few mispredicted branches; any other row, and the rest of a row
// that a chunk cuts, goes one delimiter at a time.
template <typename OnField, typename OnRowEnd>
void walk_fields_masked(const unsigned char* in, uint64_t len, CsvClassifyFn classify, bool* has_lf,
                        OnField on_field, OnRowEnd on_row_end) {
    CsvScanState st;
    uint64_t delims[CHUNK_BLOCKS];
    uint64_t fs = 0;     // start of the current field
    uint64_t col = 0;    // its column
    uint64_t expect = 0; // fields of the row before
    auto end_row = [&](uint64_t at, uint64_t fields) {
        end_row_at_lf(in + fs, in + at, fields - 1, on_field, on_row_end);
        fs = at + 1;
    };
    auto one = [&](uint64_t at) {
        if (in[at] == ',') {
            on_field(FieldSpan{in + fs, at - fs}, col);
            ++col;
            fs = at + 1;
        } else {
            end_row(at, col + 1);
            expect = col + 1;
            col = 0;
        }
    };
    for (uint64_t base = 0; base < len; base += CHUNK_BYTES) {
        const uint64_t n = len - base < CHUNK_BYTES ? len - base : CHUNK_BYTES;
        uint64_t blocks = n / 64;
        const uint64_t quoted_lf = st.quoted_lf;
        classify(in + base, blocks, &st, delims);
        if (n % 64 != 0) {
            // The last, partial block, padded with bytes that are no delimiter or quote.
            unsigned char tail[64];
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, in + base + 64 * blocks, static_cast<size_t>(n % 64));
            classify(tail, 1, &st, delims + blocks);
            ++blocks;
        }
        if (st.irregular != 0) {
            // This chunk's masks are not to be trusted; what came before is.
            if (quoted_lf != 0) *has_lf = true;
            walk_fields(in, len, fs, col, has_lf, on_field, on_row_end);
            return;
        }
        // The delimiters of the chunk in order: next() gives the offset of
        // the following one, or false when the chunk has no more.
        uint64_t b = 0;
        uint64_t m = delims[0];
        auto next = [&](uint64_t* at) {
            while (m == 0) {
                if (++b == blocks) return false;
                m = delims[b];
            }
            *at = base + 64 * b + static_cast<uint64_t>(__builtin_ctzll(m));
            m &= m - 1;
            return true;
        };
        uint64_t at = 0;
        for (;;) {
            if (col == 0 && expect != 0) {
                uint64_t c = 0;
                bool have = next(&at);
                while (have && c + 1 < expect && in[at] == ',') {
                    on_field(FieldSpan{in + fs, at - fs}, c);
                    fs = at + 1;
                    ++c;
                    have = next(&at);
                }
                col = c;
                if (!have) break;
                if (c + 1 == expect && in[at] == '\n') {
                    end_row(at, expect);
                    col = 0;
                } else {
                    one(at); // the row differs from the one before
                }
                continue;
            }
            if (!next(&at)) break;
            one(at);
        }
    }
    if (st.quoted_lf != 0) *has_lf = true;
    end_input(in + fs, in + len, col, on_field, on_row_end);
}

inline uint64_t decimal_digits(uint64_t v) {
    uint64_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// A column's place in the output during the copy pass: the room it writes
// to is either its whole blob inside the text being built, or a slot of its
// own that is handed to a PlacedSink each time it fills.
struct ColumnOut {
    unsigned char* w;    // next byte to write
    unsigned char* lim;  // end of the room
    unsigned char* slot; // start of the room
    uint64_t offset;     // where the room's first byte belongs in the text
    uint64_t left;       // bytes of the blob beyond the room
};

// Slots take at most this much memory in all, and a column's slot is
// between SLOT_MIN and SLOT_MAX; tables with more columns than fit build
// the whole text and place it in one piece.
constexpr uint64_t SLOT_BUDGET = uint64_t{8} << 20;
constexpr uint64_t SLOT_MIN = uint64_t{4} << 10;
constexpr uint64_t SLOT_MAX = uint64_t{256} << 10;

// Input behind the copy pass is released in steps of this size.
constexpr uint64_t RELEASE_STEP = uint64_t{8} << 20;

// Calls walk_fields_masked with `classify`, or walk_fields alone when it is null.
template <typename OnField, typename OnRowEnd>
void walk_all(const unsigned char* in, uint64_t len, CsvClassifyFn classify, bool* has_lf, OnField on_field,
              OnRowEnd on_row_end) {
    if (classify != nullptr)
        walk_fields_masked(in, len, classify, has_lf, on_field, on_row_end);
    else
        walk_fields(in, len, 0, 0, has_lf, on_field, on_row_end);
}

// What the split found: everything the copy pass needs besides the input.
struct Split {
    ColtHeader h{0, 0, 0, 0, 1};
    GrowArray<uint64_t> col_len{256};   // total bytes of the values of each column
    GrowArray<uint64_t> row_fields{64}; // per-row field counts, kept only once the rows differ
};

int split(const unsigned char* input, uint64_t len, CsvClassifyFn classify, Split* sp, const char** message) {
    ColtHeader& h = sp->h;
    uint64_t first_count = 0;
    bool crlf_rows = false, lf_rows = false, raw_newline = false;
    if (len == 0) return 0;
    auto on_field = [&](FieldSpan f, uint64_t col) {
        if (col == sp->col_len.size) sp->col_len.push(0);
        sp->col_len[col] += f.len;
    };
    auto on_row_end = [&](uint64_t nfields, int kind) {
        if (kind == 2) crlf_rows = true;
        if (kind == 1) lf_rows = true;
        h.final_newline = kind != 0;
        if (nfields > h.cols) h.cols = nfields;
        if (h.rows == 0) first_count = nfields;
        if (h.uniform && nfields != first_count) {
            h.uniform = 0;
            sp->row_fields.reserve(h.rows + 1);
            for (uint64_t r = 0; r < h.rows; ++r) sp->row_fields.push(first_count);
        }
        if (!h.uniform) sp->row_fields.push(nfields);
        ++h.rows;
    };
    walk_all(input, len, classify, &raw_newline, on_field, on_row_end);
    h.crlf = crlf_rows ? 1 : 0;
    if (crlf_rows && lf_rows) {
        *message = MSG_MIXED_ENDINGS;
        return -1;
    }
    if (raw_newline) {
        *message = MSG_RAW_NEWLINE;
        return -1;
    }
    return 0;
}

// Where the text goes: built whole in `out`, or placed through `sink`.
struct Target {
    ByteBuffer* out;
    PlacedSink* sink;
};

// Returns 0, -1 with *message set, or the first non-zero value of the
// sink's callbacks. `slot_size`, when not 0, replaces the slots' size rule.
int encode(const unsigned char* input, uint64_t len, Target target, const char** message, bool release,
           CsvClassifyFn classify, uint64_t slot_size) {
    Split sp;
    if (split(input, len, classify, &sp, message) != 0) return -1;
    const ColtHeader& h = sp.h;

    ByteBuffer head{}; // header line and COUNTS section
    bytebuf_format(&head, "COLT1 %zu %zu %d %d %d\n", static_cast<size_t>(h.rows), static_cast<size_t>(h.cols),
                   h.crlf, h.final_newline, h.uniform);
    if (h.uniform == 0) {
        ByteBuffer counts{};
        for (uint64_t r = 0; r < h.rows; ++r) {
            if (r > 0) bytebuf_append(&counts, ",", 1);
            bytebuf_format(&counts, "%zu", static_cast<size_t>(sp.row_fields[r]));
        }
        bytebuf_format(&head, "COUNTS %zu\n", static_cast<size_t>(counts.len));
        bytebuf_append(&head, counts.data, counts.len);
        std::free(counts.data);
    }
    // Everything after the head has a length known from the split.
    uint64_t total = head.len;
    for (uint64_t c = 0; c < h.cols; ++c) {
        uint64_t n = sp.col_len[c] + h.rows - 1;
        total += 5 + decimal_digits(n) + n; // "COL n\n" + blob
    }

    // With slots, the text is placed piece by piece; a table too wide for
    // them is built whole (in `built`) and placed at the end.
    PlacedSink* sink = target.sink;
    const bool slots = sink != nullptr && h.cols * SLOT_MIN <= SLOT_BUDGET;
    ByteBuffer built{};
    ByteBuffer* out = target.out != nullptr ? target.out : &built;
    int rc = 0;
    if (sink != nullptr && (rc = sink->start(sink->ctx, total)) != 0) {
        std::free(head.data);
        return rc;
    }
    auto place = [&](uint64_t offset, const unsigned char* data, uint64_t n) {
        if (rc == 0 && n > 0) rc = sink->put(sink->ctx, offset, data, n);
    };

    // Lay out the column sections: each "COL n" line is written now, and the
    // room for its blob is set up for the copy pass. When building, all of it
    // fits in storage reserved once, so the storage does not move while the
    // columns' write positions are taken.
    GrowArray<ColumnOut> cols{64};
    cols.reserve(h.cols);
    unsigned char* slot_mem = nullptr;
    uint64_t slot = 0;
    if (slots) {
        const uint64_t ncols = h.cols == 0 ? 1 : h.cols;
        slot = SLOT_BUDGET / ncols & ~(SLOT_MIN - 1);
        if (slot > SLOT_MAX) slot = SLOT_MAX;
        if (slot_size != 0) slot = slot_size;
        slot_mem = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(slot * ncols)));
        place(0, head.data, head.len);
    } else {
        bytebuf_reserve(out, total);
        bytebuf_append(out, head.data, head.len);
    }
    uint64_t at = head.len; // where the next section starts in the text
    for (uint64_t c = 0; c < h.cols; ++c) {
        const uint64_t n = sp.col_len[c] + h.rows - 1;
        char line[40];
        const auto k = static_cast<uint64_t>(std::snprintf(line, sizeof line, "COL %zu\n", static_cast<size_t>(n)));
        const auto* lp = reinterpret_cast<const unsigned char*>(line);
        at += k;
        if (slots) {
            place(at - k, lp, k);
            unsigned char* s0 = slot_mem + c * slot;
            const uint64_t room = n < slot ? n : slot;
            cols.push(ColumnOut{s0, s0 + room, s0, at, n - room});
        } else {
            bytebuf_append(out, lp, k);
            unsigned char* b0 = out->data + out->len;
            cols.push(ColumnOut{b0, b0 + n, b0, at, 0});
            out->len += n;
        }
        at += n;
    }
    std::free(head.data);

    // Copy pass. Value r of a column is followed by an LF unless r is the
    // last row; a row shorter than cols leaves an empty value in each later
    // column. The totals of the split bound every write: if the input is not
    // what the split saw (a mapped file rewritten meanwhile), a column runs
    // out of room or is left short, and the text is refused.
    const unsigned char* const in_end = input + len;
    uint64_t row = 0;
    bool ignored = true;
    bool changed = false;
    bool sep = h.rows > 1; // the current row is not the last
    // Next room of a column whose room is full: the next slot after placing
    // this one, or nothing when the blob has no bytes left.
    auto refill = [&](ColumnOut& o) {
        if (o.left == 0) return false;
        place(o.offset, o.slot, static_cast<uint64_t>(o.w - o.slot));
        o.offset += static_cast<uint64_t>(o.w - o.slot);
        const uint64_t room = o.left < slot ? o.left : slot;
        o.left -= room;
        o.w = o.slot;
        o.lim = o.slot + room;
        return true;
    };
    auto put_bytes = [&](ColumnOut& o, const unsigned char* p, uint64_t n) {
        while (n > 0) {
            if (o.w == o.lim && !refill(o)) {
                changed = true;
                return;
            }
            uint64_t k = static_cast<uint64_t>(o.lim - o.w);
            if (k > n) k = n;
            std::memcpy(o.w, p, static_cast<size_t>(k));
            o.w += k;
            p += k;
            n -= k;
        }
    };
    static const unsigned char LF = '\n';
    // Start of the input not yet released; the scan never looks back more
    // than a 64-byte block before the current field.
    const unsigned char* kept = input;
    auto copy_field = [&](FieldSpan f, uint64_t col) {
        if (release && f.ptr - kept >= static_cast<ptrdiff_t>(RELEASE_STEP)) {
            // Whole 2 MiB pages only, so each release starts where the last ended.
            const auto upto = reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(f.ptr - 4096) &
                                                                     ~((uintptr_t{2} << 20) - 1));
            release_pages(const_cast<unsigned char*>(kept), static_cast<size_t>(upto - kept));
            kept = upto;
        }
        if (col >= h.cols) {
            changed = true;
            return;
        }
        ColumnOut& o = cols[col];
        const uint64_t room = static_cast<uint64_t>(o.lim - o.w);
        if (f.len + (sep ? 1 : 0) <= room) {
            colt1_scan::copy_short(o.w, f.ptr, f.len, in_end - f.ptr >= 16 && room >= 16);
            o.w += f.len;
            if (sep) *o.w++ = '\n';
        } else {
            put_bytes(o, f.ptr, f.len);
            if (sep) put_bytes(o, &LF, 1);
        }
    };
    auto next_row = [&](uint64_t nfields, int) {
        if (sep) {
            for (uint64_t c = nfields; c < h.cols; ++c) put_bytes(cols[c], &LF, 1);
        }
        if (++row + 1 >= h.rows) sep = false;
    };
    if (h.cols > 0) walk_all(input, len, classify, &ignored, copy_field, next_row);
    for (uint64_t c = 0; c < h.cols; ++c) {
        ColumnOut& o = cols[c];
        if (o.w != o.lim || o.left != 0) changed = true;
        if (slots) place(o.offset, o.slot, static_cast<uint64_t>(o.w - o.slot));
    }
    std::free(slot_mem);
    if (changed && rc == 0) {
        std::free(out->data);
        *out = ByteBuffer{};
        *message = MSG_INPUT_CHANGED;
        return -1;
    }
    if (sink != nullptr && !slots) place(0, built.data, built.len);
    std::free(built.data);
    return rc;
}

CsvClassifyFn best_classifier() {
    static const CsvClassifyFn best = csv_fast_classifier();
    return best;
}

} // namespace

int colt1_encode(const unsigned char* input, uint64_t len, ByteBuffer* out, const char** message) {
    return encode(input, len, Target{out, nullptr}, message, false, best_classifier(), 0);
}

int colt1_encode_releasing(unsigned char* input, uint64_t len, ByteBuffer* out, const char** message) {
    return encode(input, len, Target{out, nullptr}, message, true, best_classifier(), 0);
}

int colt1_encode_placed(unsigned char* input, uint64_t len, PlacedSink* sink, const char** message) {
    return encode(input, len, Target{nullptr, sink}, message, true, best_classifier(), 0);
}

int colt1_encode_with(const unsigned char* input, uint64_t len, CsvClassifyFn classify, ByteBuffer* out,
                      const char** message) {
    return encode(input, len, Target{out, nullptr}, message, false, classify, 0);
}

int colt1_encode_placed_with(const unsigned char* input, uint64_t len, uint64_t slot_size, PlacedSink* sink,
                             const char** message) {
    return encode(input, len, Target{nullptr, sink}, message, false, best_classifier(), slot_size);
}
