// Walking CSV bytes field by field through the block classifier, a chunk
// at a time, by the split's rules; shared by the encoder's passes and by
// the split and copy that run on threads (colt1/split_threads.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "colt1/classify.h"
#include "colt1/colt1.h"

namespace colt1_walk {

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

// Input classified at a time: 8 KiB, whose masks stay in the first-level cache.
constexpr uint64_t CHUNK_BLOCKS = 128;
constexpr uint64_t CHUNK_BYTES = CHUNK_BLOCKS * 64;

// A pass's own copy of the chunk it walks, made by the classifier as it
// loads the bytes (see CsvClassifyFn). Every test of a byte and every byte
// the copy pass writes read this copy, never the input, so a pass reads
// each input byte once: an input that another process rewrites meanwhile
// gives each pass one reading of every byte, never two that disagree (a
// delimiter mask from one value and a comma test or a copied byte from
// another). The byte just before the chunk is the last byte of the chunk
// before, kept for the field open there; the bytes after the chunk pad its
// last block with zeros (no delimiter or quote) and let copy_short load 16
// bytes at any field.
struct Window {
    static constexpr uint64_t AT = 64; // where the chunk starts in `bytes`
    alignas(64) unsigned char bytes[AT + CHUNK_BYTES + 64];

    Window() { std::memset(bytes + AT + CHUNK_BYTES, 0, 64); }

    // The byte at place `i` of the window: AT - 1 to the end of the chunk.
    const unsigned char* at(uint64_t i) const { return bytes + i; }
};

// Copies the `n` input bytes at offset `base` (1 to CHUNK_BYTES; the chunk
// before, if any, was whole) into `win` and classifies them, carrying `st`,
// into one delimiter mask per 64-byte block in `delims`: through `classify`
// where it can follow the chunk (see colt1/classify.h), else, and when
// `classify` is null, by the split's rules byte by byte
// (csv_classify_bytewise), on the copy. Returns the number of masks.
inline uint64_t take_chunk(const unsigned char* in, uint64_t base, uint64_t n, CsvClassifyFn classify,
                           CsvScanState* st, Window* win, uint64_t* delims) {
    if (base > 0) win->bytes[Window::AT - 1] = win->bytes[Window::AT + CHUNK_BYTES - 1];
    unsigned char* c = win->bytes + Window::AT;
    const CsvScanState before = *st;
    const CsvClassifyFn fn = classify != nullptr ? classify : csv_classify_bytewise;
    uint64_t blocks = n / 64;
    fn(in + base, blocks, st, delims, c);
    if (n % 64 != 0) {
        // The last, partial block: copied, padded and classified in place.
        unsigned char* tail = c + 64 * blocks;
        std::memcpy(tail, in + base + 64 * blocks, static_cast<size_t>(n % 64));
        std::memset(tail + n % 64, 0, static_cast<size_t>(64 - n % 64));
        fn(tail, 1, st, delims + blocks, tail);
        ++blocks;
    }
    if (st->irregular != 0) {
        *st = before;
        csv_classify_bytewise(c, blocks, st, delims, c);
    }
    return blocks;
}

// The delimiters of a classified chunk in order: next() gives the place in
// the window of the following one, or false when the chunk has no more.
struct ChunkDelims {
    const uint64_t* masks;
    uint64_t blocks;
    uint64_t base; // place of the chunk in the window
    uint64_t b;    // the current block
    uint64_t m;    // its delimiters not taken yet

    bool next(uint64_t* at) {
        while (m == 0) {
            if (++b == blocks) return false;
            m = masks[b];
        }
        *at = base + 64 * b + static_cast<uint64_t>(__builtin_ctzll(m));
        m &= m - 1;
        return true;
    }
};

// Where the walk stands: the current field's start (a place in the window)
// and column, and the field count of the row before (0 before the first row).
struct WalkPos {
    uint64_t fs = 0;
    uint64_t col = 0;
    uint64_t expect = 0;
};

// The row of `fields` fields ends at the LF at place `at` of the window.
template <typename OnField, typename OnRowEnd>
inline void masked_row_end(const Window& in, WalkPos& w, uint64_t at, uint64_t fields, OnField& on_field,
                           OnRowEnd& on_row_end) {
    end_row_at_lf(in.at(w.fs), in.at(at), fields - 1, on_field, on_row_end);
    w.fs = at + 1;
}

// One delimiter at place `at` of the window: a comma ends a field, an LF a row.
template <typename OnField, typename OnRowEnd>
inline void masked_delimiter(const Window& in, WalkPos& w, uint64_t at, OnField& on_field, OnRowEnd& on_row_end) {
    if (*in.at(at) == ',') {
        on_field(FieldSpan{in.at(w.fs), at - w.fs}, w.col);
        ++w.col;
        w.fs = at + 1;
    } else {
        masked_row_end(in, w, at, w.col + 1, on_field, on_row_end);
        w.expect = w.col + 1;
        w.col = 0;
    }
}

// Walks the delimiters of one chunk from `w`. A row with as many fields as
// the row before is taken by a loop whose branches go the expected way
// (commas, then one LF), so a regular table costs few mispredicted branches;
// any other row, and the rest of a row that a chunk cuts, goes one delimiter
// at a time.
template <typename OnField, typename OnRowEnd>
inline void walk_chunk(const Window& in, ChunkDelims& d, WalkPos& w, OnField& on_field, OnRowEnd& on_row_end) {
    uint64_t at = 0;
    for (;;) {
        if (w.col == 0 && w.expect != 0) {
            uint64_t c = 0;
            bool have = d.next(&at);
            while (have && c + 1 < w.expect && *in.at(at) == ',') {
                on_field(FieldSpan{in.at(w.fs), at - w.fs}, c);
                w.fs = at + 1;
                ++c;
                have = d.next(&at);
            }
            w.col = c;
            if (!have) return;
            if (c + 1 == w.expect && *in.at(at) == '\n') {
                masked_row_end(in, w, at, w.expect, on_field, on_row_end);
                w.col = 0;
            } else {
                masked_delimiter(in, w, at, on_field, on_row_end); // the row differs from the one before
            }
            continue;
        }
        if (!d.next(&at)) return;
        masked_delimiter(in, w, at, on_field, on_row_end);
    }
}

// Walks the fields of the `len` bytes at `in` in order by the split's rules,
// a chunk at a time through a Window, and calls on_field(field, column) for
// each field, on_row_end(fields, terminated) at the end of each row and
// on_chunk(offset) before each chunk is read. A row ended by an LF whose
// last field is non-empty and ends in CR is a CR LF row: the CR is not part
// of the field and on_row_end receives terminated = 2; a bare LF row gives
// 1, a last row without line ending 0. A field that runs on past a chunk
// reaches on_part(part, column) in parts, all but its last (which goes to
// on_field): fields and parts point into the window, valid only during the
// call. Sets *has_lf when an LF lies inside a quoted section. `classify`
// finds the delimiters (null: byte by byte).
template <typename OnChunk, typename OnField, typename OnPart, typename OnRowEnd>
void walk_input(const unsigned char* in, uint64_t len, CsvClassifyFn classify, bool* has_lf, OnChunk on_chunk,
                OnField on_field, OnPart on_part, OnRowEnd on_row_end) {
    if (len == 0) return;
    CsvScanState st;
    uint64_t delims[CHUNK_BLOCKS];
    Window win;
    WalkPos w;
    w.fs = Window::AT;
    uint64_t n = 0;
    for (uint64_t base = 0; base < len; base += CHUNK_BYTES) {
        n = len - base < CHUNK_BYTES ? len - base : CHUNK_BYTES;
        on_chunk(base);
        const uint64_t blocks = take_chunk(in, base, n, classify, &st, &win, delims);
        ChunkDelims d{delims, blocks, Window::AT, 0, delims[0]};
        walk_chunk(win, d, w, on_field, on_row_end);
        if (base + n == len) break;
        const uint64_t end = Window::AT + n;
        if (w.fs + 1 < end) {
            // The field open at the chunk's end goes on: all of it but its
            // last byte (which may be the CR of a CR LF row) is handed on now,
            // and the window keeps that byte in front of the next chunk.
            on_part(FieldSpan{win.at(w.fs), end - 1 - w.fs}, w.col);
            w.fs = end - 1;
        }
        w.fs -= CHUNK_BYTES; // the next chunk takes the window's place
    }
    if (st.quoted_lf != 0) *has_lf = true;
    end_input(win.at(w.fs), win.at(Window::AT + n), w.col, on_field, on_row_end);
}

} // namespace colt1_walk
