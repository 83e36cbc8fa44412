// CSV splitter and COLT1 encoder.
//
// Three stages, each a function below, and two passes over the input, both
// in row order:
//  1. split: finds rows and fields and records, per column, the total length
//     of its values (and, only for ragged tables, each row's field count); it
//     also notes CR LF rows, bare LF rows and fields holding a raw LF, so a
//     rejection is known before anything is written;
//  2. lay_out: from those totals the header and COUNTS text and the exact
//     place of every column blob in the text are known;
//  3. copy into a target (build_text: the whole text in memory; place_text:
//     a slot per column, placed into the output as it fills): a second scan
//     copies each field straight to the write position of its column.
// No per-field table is kept: besides the input and the output, the encoder
// holds a few numbers per column (and one count per row for ragged tables).
//
// Both passes find fields through the block classifier (colt1/classify.h),
// a chunk of input at a time, in a copy of the chunk that the classifier
// makes as it loads the bytes (see colt1/csv_walk.h): a chunk it cannot follow is
// classified again byte-wise by the same rules. Each pass thus reads every
// input byte once, and the copy pass checks all that the text's head says
// against what it read itself, so an input rewritten meanwhile gives the
// text of one reading or the refusal, never a mixture. With threads, the
// split and the copy take ranges of rows on threads of their own
// (colt1/split_threads.h), under the same rules; the placed copy does so
// only into a sink that takes puts from several threads at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/csv_walk.h"
#include "colt1/encode_internal.h"
#include "colt1/rooms.h"
#include "colt1/scan.h"
#include "colt1/split_threads.h"
#include "core/growarray.h"
#include "core/memory.h"

namespace {

using colt1_walk::walk_input;

// ---- split ----

// Split: see colt1/encode_internal.h.

// Walks the `len` bytes of `input` through `classify` (null: byte by byte)
// and fills `sp` (passed fresh). Returns 0, or -1 with *message set to
// MSG_NO_MEMORY, MSG_MIXED_ENDINGS or MSG_RAW_NEWLINE.
int split(const unsigned char* input, uint64_t len, CsvClassifyFn classify, Split* sp, const char** message) {
    ColtHeader& h = sp->h;
    uint64_t first_count = 0;
    bool crlf_rows = false, lf_rows = false, raw_newline = false;
    // Set when a table could not grow: the walk then goes on to its end
    // without recording anything more.
    bool no_memory = false;
    if (len == 0) return 0;
    auto on_field = [&](FieldSpan f, uint64_t col) {
        if (col >= sp->col_len.size) {
            // A column beyond the table only follows a growth that failed.
            if (col > sp->col_len.size || !sp->col_len.push(0)) {
                no_memory = true;
                return;
            }
        }
        sp->col_len[col] += f.len;
    };
    auto on_row_end = [&](uint64_t nfields, int kind) {
        if (no_memory) return;
        if (kind == 2) crlf_rows = true;
        if (kind == 1) lf_rows = true;
        h.final_newline = kind != 0;
        if (nfields > h.cols) h.cols = nfields;
        if (h.rows == 0) first_count = nfields;
        if (h.uniform && nfields != first_count) {
            h.uniform = 0;
            if (!sp->row_fields.reserve(h.rows + 1)) {
                no_memory = true;
                return;
            }
            for (uint64_t r = 0; r < h.rows; ++r) sp->row_fields.data[r] = first_count;
            sp->row_fields.size = h.rows;
        }
        if (!h.uniform && !sp->row_fields.push(nfields)) no_memory = true;
        ++h.rows;
    };
    walk_input(input, len, classify, &raw_newline, [](uint64_t) {}, on_field, on_field, on_row_end);
    if (no_memory) {
        *message = MSG_NO_MEMORY;
        return -1;
    }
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

// ---- layout ----

// The text's layout after a split: the head (header line, and the COUNTS
// section of a ragged table) as text, and the length of the whole text.
struct Layout {
    ByteBuffer head{};
    uint64_t total = 0;
};

// Lays out the column sections of the split `sp` in order, the first at
// offset `at`: for each column c, on_line(offset, line, k) gets its "COL n\n"
// line and on_blob(c, offset, n) the place and length of its blob. Returns the
// end of the last section.
template <typename OnLine, typename OnBlob>
uint64_t lay_out_columns(const Split& sp, uint64_t at, OnLine on_line, OnBlob on_blob) {
    for (uint64_t c = 0; c < sp.h.cols; ++c) {
        const uint64_t n = sp.col_len[c] + sp.h.rows - 1;
        char line[40];
        const auto k = static_cast<uint64_t>(std::snprintf(line, sizeof line, "COL %zu\n", static_cast<size_t>(n)));
        on_line(at, reinterpret_cast<const unsigned char*>(line), k);
        at += k;
        on_blob(c, at, n);
        at += n;
    }
    return at;
}

// Formats the head of the split `sp` and measures the text into `lay`
// (passed fresh). Returns 0, or -1 when the head's storage cannot be had.
// The head is the caller's to free either way.
int lay_out(const Split& sp, Layout* lay) {
    const ColtHeader& h = sp.h;
    ByteBuffer& head = lay->head;
    if (bytebuf_format(&head, "COLT1 %zu %zu %d %d %d\n", static_cast<size_t>(h.rows),
                       static_cast<size_t>(h.cols), h.crlf, h.final_newline, h.uniform) != 0)
        return -1;
    if (h.uniform == 0) {
        ByteBuffer counts{};
        int rc = 0;
        for (uint64_t r = 0; r < h.rows && rc == 0; ++r) {
            if (r > 0) rc = bytebuf_append(&counts, ",", 1);
            if (rc == 0) rc = bytebuf_format(&counts, "%zu", static_cast<size_t>(sp.row_fields[r]));
        }
        if (rc == 0) rc = bytebuf_format(&head, "COUNTS %zu\n", static_cast<size_t>(counts.len));
        if (rc == 0) rc = bytebuf_append(&head, counts.data, counts.len);
        std::free(counts.data);
        if (rc != 0) return -1;
    }
    lay->total = lay_out_columns(
        sp, head.len, [](uint64_t, const unsigned char*, uint64_t) {}, [](uint64_t, uint64_t, uint64_t) {});
    return 0;
}

// ---- copy into a target ----

// The rooms of the copy pass on the calling thread (colt1/rooms.h), one per
// column. In memory every room is a whole blob and the placing has no sink;
// with slots a full slot is put through the sink at its offset and starts
// again on the next part of its blob.
struct Rooms {
    GrowArray<ColumnOut> cols{64};
    Placing placing;
};

// Input behind the copy pass is released in steps of this size.
constexpr uint64_t RELEASE_STEP = uint64_t{8} << 20;

// The copy pass: walks the input again and writes each field into the room
// of its column. Value r of a column is followed by an LF unless r is the
// last row; a row shorter than cols leaves an empty value in each later
// column. Returns true when the input is not what the split `sp` saw (a
// mapped file rewritten meanwhile): the pass checks every row against the
// split (its field count, its line ending, no row beyond the last and none
// missing, no LF inside quotes) and every column against its total (a field
// beyond the last column, a column that runs out of room or is left short).
// When it returns false, the text is therefore exactly the one the split
// would have laid out for the input as this pass read it, byte for byte;
// the totals bound every write, so no byte goes outside the rooms either
// way. With opts.release the input behind the pass is handed back to the
// system as it goes.
// REQUIRES: `rooms` holds a room for every column of `sp`.
bool copy_fields(const unsigned char* input, uint64_t len, const Split& sp, const EncodeOptions& opts, Rooms* rooms) {
    const ColtHeader& h = sp.h;
    GrowArray<ColumnOut>& cols = rooms->cols;
    uint64_t row = 0;
    bool quoted_lf = false;
    bool changed = false;
    bool sep = h.rows > 1; // the current row is not the last
    static const unsigned char LF = '\n';
    // The line ending every row but a last unterminated one has.
    const int ending = h.crlf ? 2 : 1;
    // Start of the input not yet released; the walk reads no input before
    // the chunk it takes next.
    const unsigned char* kept = input;
    auto release = [&](uint64_t base) {
        if (opts.release && static_cast<uint64_t>(input + base - kept) >= RELEASE_STEP) {
            // Whole 2 MiB pages only, so each release starts where the last ended.
            const auto* upto = static_cast<const unsigned char*>(huge_page_floor(input + base));
            release_pages(const_cast<unsigned char*>(kept), static_cast<size_t>(upto - kept));
            kept = upto;
        }
    };
    // Writes field bytes to column `col`, and the LF after the value when
    // `ends` and the row is not the last.
    auto put = [&](FieldSpan f, uint64_t col, bool ends) {
        if (col >= h.cols) {
            changed = true;
            return;
        }
        ColumnOut& o = cols[col];
        const bool lf = ends && sep;
        const uint64_t room = static_cast<uint64_t>(o.lim - o.w);
        if (f.len + (lf ? 1 : 0) <= room) {
            colt1_scan::copy_short(o.w, f.ptr, f.len, room >= 16);
            o.w += f.len;
            if (lf) *o.w++ = '\n';
        } else if (!put_bytes(&rooms->placing, o, f.ptr, f.len) || (lf && !put_bytes(&rooms->placing, o, &LF, 1))) {
            changed = true;
        }
    };
    auto copy_field = [&](FieldSpan f, uint64_t col) { put(f, col, true); };
    auto copy_part = [&](FieldSpan f, uint64_t col) { put(f, col, false); };
    auto next_row = [&](uint64_t nfields, int kind) {
        if (row >= h.rows) {
            changed = true;
            return;
        }
        const uint64_t want = h.uniform ? h.cols : sp.row_fields[row];
        const int want_kind = row + 1 == h.rows && h.final_newline == 0 ? 0 : ending;
        if (nfields != want || kind != want_kind) changed = true;
        if (sep) {
            for (uint64_t c = nfields; c < h.cols; ++c)
                if (!put_bytes(&rooms->placing, cols[c], &LF, 1)) changed = true;
        }
        if (++row + 1 >= h.rows) sep = false;
    };
    if (h.cols > 0) walk_input(input, len, opts.classify, &quoted_lf, release, copy_field, copy_part, next_row);
    if (row != h.rows || quoted_lf) changed = true;
    for (uint64_t c = 0; c < h.cols; ++c) {
        const ColumnOut& o = cols[c];
        if (o.w != o.lim || o.left != 0) changed = true;
    }
    return changed;
}

// Builds the text in `out` (passed empty) from the split `sp` of the input
// and its layout, whose head it frees once written; the copy pass runs on
// threads when the split did (`ranges`). Returns 0, or -1 with *message set
// to MSG_NO_MEMORY or MSG_INPUT_CHANGED and `out` left empty.
int build_text(const unsigned char* input, uint64_t len, const Split& sp, const SplitRanges& ranges, Layout* lay,
               const EncodeOptions& opts, ByteBuffer* out, const char** message) {
    Rooms rooms;
    GrowArray<unsigned char*> blob{64}; // each column's blob, for the copy on threads
    // All of the text in storage reserved once, so that it does not move
    // while the columns' write positions are taken; nothing below allocates.
    if (!rooms.cols.reserve(sp.h.cols) || (ranges.count > 1 && !blob.reserve(sp.h.cols)) ||
        bytebuf_reserve(out, lay->total) != 0) {
        *message = MSG_NO_MEMORY;
        return -1;
    }
    auto put_reserved = [out](const unsigned char* p, uint64_t k) {
        std::memcpy(out->data + out->len, p, static_cast<size_t>(k));
        out->len += k;
    };
    put_reserved(lay->head.data, lay->head.len);
    lay_out_columns(
        sp, lay->head.len, [&](uint64_t, const unsigned char* line, uint64_t k) { put_reserved(line, k); },
        [&](uint64_t c, uint64_t at, uint64_t n) {
            unsigned char* b0 = out->data + out->len;
            rooms.cols[c] = ColumnOut{b0, b0 + n, b0, at, 0};
            if (ranges.count > 1) blob[c] = b0;
            out->len += n;
        });
    rooms.cols.size = sp.h.cols;
    std::free(lay->head.data);
    lay->head = ByteBuffer{};
    const bool changed = ranges.count > 1 ? copy_on_threads(input, sp, ranges, opts, blob.data)
                                          : copy_fields(input, len, sp, opts, &rooms);
    if (changed) {
        std::free(out->data);
        *out = ByteBuffer{};
        *message = MSG_INPUT_CHANGED;
        return -1;
    }
    return 0;
}

// The slots of one copy thread take at most this much memory in all, and a
// column's slot is between SLOT_MIN and SLOT_MAX; tables with more columns
// than fit build the whole text and place it in one piece.
constexpr uint64_t SLOT_BUDGET = uint64_t{8} << 20;
constexpr uint64_t SLOT_MIN = uint64_t{4} << 10;
constexpr uint64_t SLOT_MAX = uint64_t{256} << 10;
// The slots of the copy on threads take at most this much in all: each
// copy thread has slots of the one-thread size, so a wide table gets fewer
// threads rather than smaller slots. The pieces go into one file, whose
// writes a file system may take one at a time (ext4 does): many small ones
// then cost more than the threads gain (on the generated 256 MiB table,
// 16 KiB slots on 15 threads took twice the time of 256 KiB ones).
constexpr uint64_t PLACED_THREADS_BUDGET = uint64_t{32} << 20;

// How the placed copy runs: on how many threads (1: the calling thread),
// with slots of how many bytes.
struct SlotPlan {
    int threads;
    uint64_t slot;
};

// The plan for a table of `ncols` columns (at least 1, at most
// SLOT_BUDGET / SLOT_MIN) whose split ran as `ranges` says, into a sink
// that takes concurrent puts or not: slots of the budget shared out in
// whole SLOT_MIN steps, at most SLOT_MAX (`fixed` instead when it is not
// 0), on as many of the split's copy threads as PLACED_THREADS_BUDGET
// holds slots for.
SlotPlan plan_slots(uint64_t ncols, const SplitRanges& ranges, bool concurrent, uint64_t fixed) {
    uint64_t slot = fixed;
    if (slot == 0) {
        slot = SLOT_BUDGET / ncols & ~(SLOT_MIN - 1);
        if (slot > SLOT_MAX) slot = SLOT_MAX;
    }
    uint64_t threads = ranges.count > 1 && concurrent ? static_cast<uint64_t>(ranges.threads) : 1;
    const uint64_t fit = PLACED_THREADS_BUDGET / (ncols * slot);
    if (threads > fit) threads = fit < 2 ? 1 : fit;
    return SlotPlan{static_cast<int>(threads), slot};
}

// Places the text of the split `sp` of the input and its layout through
// `sink`: start with the text's length, then every byte once, from slots
// per column (or, for a table too wide for slots, built whole and put in
// one piece). The copy runs on threads, each with slots of its own, when
// the split did and the sink takes concurrent puts (see plan_slots). Frees
// the layout's head once written. Returns 0, -1 with *message set to
// MSG_NO_MEMORY (after start, before any put) or MSG_INPUT_CHANGED (after
// the pieces have been put), or the first non-zero value of the sink's
// callbacks.
int place_text(const unsigned char* input, uint64_t len, const Split& sp, const SplitRanges& ranges, Layout* lay,
               const EncodeOptions& opts, PlacedSink* sink, const char** message) {
    if (int rc = sink->start(sink->ctx, lay->total); rc != 0) return rc;
    if (sp.h.cols * SLOT_MIN > SLOT_BUDGET) {
        ByteBuffer built{};
        int rc = build_text(input, len, sp, ranges, lay, opts, &built, message);
        if (rc == 0 && built.len > 0) rc = sink->put(sink->ctx, 0, built.data, built.len);
        std::free(built.data);
        return rc;
    }
    const uint64_t ncols = sp.h.cols == 0 ? 1 : sp.h.cols;
    const SlotPlan plan = plan_slots(ncols, ranges, sink->concurrent, opts.slot_size);
    Rooms rooms;
    Placing& pl = rooms.placing;
    pl.sink = sink;
    pl.slot = plan.slot;
    GrowArray<uint64_t> blob_at{64}; // where each column's blob begins, for the copy on threads
    auto* slot_mem = static_cast<unsigned char*>(
        alloc_large(static_cast<size_t>(plan.slot * ncols * static_cast<uint64_t>(plan.threads))));
    if (slot_mem == nullptr || !(plan.threads > 1 ? blob_at.reserve(sp.h.cols) : rooms.cols.reserve(sp.h.cols))) {
        std::free(slot_mem);
        *message = MSG_NO_MEMORY;
        return -1;
    }
    place(&pl, 0, lay->head.data, lay->head.len);
    lay_out_columns(
        sp, lay->head.len, [&](uint64_t at, const unsigned char* line, uint64_t k) { place(&pl, at, line, k); },
        [&](uint64_t c, uint64_t at, uint64_t n) {
            if (plan.threads > 1)
                blob_at[c] = at;
            else
                rooms.cols[c] = open_room(&pl, slot_mem + c * plan.slot, at, n);
        });
    std::free(lay->head.data);
    lay->head = ByteBuffer{};
    bool changed = false;
    if (plan.threads > 1) {
        changed = place_on_threads(input, sp, ranges, opts, blob_at.data, plan.threads, slot_mem, &pl);
    } else {
        rooms.cols.size = sp.h.cols;
        changed = copy_fields(input, len, sp, opts, &rooms);
        for (uint64_t c = 0; c < sp.h.cols; ++c) place_rest(&pl, rooms.cols[c]);
    }
    std::free(slot_mem);
    const int rc = pl.rc.load();
    if (changed && rc == 0) {
        *message = MSG_INPUT_CHANGED;
        return -1;
    }
    return rc;
}

// Where the text goes: built whole in memory, or placed into the output.
struct Target {
    enum Kind { IN_MEMORY, PLACED, MEASURED } kind;
    ByteBuffer* out;  // IN_MEMORY: the text is appended here (passed empty)
    PlacedSink* sink; // PLACED: the text is put here
    uint64_t* total = nullptr; // MEASURED: the text's length is set here, nothing is copied
};

// The encoder: split, lay out, copy into the target. Returns 0, -1 with
// *message set, or the first non-zero value of the sink's callbacks.
int encode(const unsigned char* input, uint64_t len, const Target& target, const EncodeOptions& opts,
           const char** message) {
    Split sp;
    SplitRanges ranges;
    int rc = opts.threads > 1 ? split_on_threads(input, len, opts, &sp, &ranges, message) : 1;
    if (rc == 1) rc = split(input, len, opts.classify, &sp, message);
    if (rc != 0) return -1;
    Layout lay;
    rc = -1;
    if (lay_out(sp, &lay) != 0) {
        *message = MSG_NO_MEMORY;
    } else if (target.kind == Target::MEASURED) {
        *target.total = lay.total;
        rc = 0;
    } else if (target.kind == Target::IN_MEMORY && lay.total > opts.text_limit) {
        *message = MSG_NO_MEMORY; // refused before the text is allocated
    } else if (target.kind == Target::IN_MEMORY) {
        rc = build_text(input, len, sp, ranges, &lay, opts, target.out, message);
    } else {
        rc = place_text(input, len, sp, ranges, &lay, opts, target.sink, message);
    }
    std::free(lay.head.data); // null once a stage has written and freed it
    return rc;
}

// The options of the public entry points: the fastest field scan and the
// slot size rule; `release` as their names say.
EncodeOptions public_options(bool release, int threads, uint64_t text_limit = UINT64_MAX) {
    static const CsvClassifyFn best = csv_fast_classifier();
    return EncodeOptions{best, release, 0, threads, 0, text_limit};
}

} // namespace

int colt1_encode(const unsigned char* input, uint64_t len, ByteBuffer* out, const char** message, int threads,
                 uint64_t text_limit) {
    return encode(input, len, Target{Target::IN_MEMORY, out, nullptr}, public_options(false, threads, text_limit),
                  message);
}

int colt1_encode_releasing(unsigned char* input, uint64_t len, ByteBuffer* out, const char** message, int threads,
                           uint64_t text_limit) {
    return encode(input, len, Target{Target::IN_MEMORY, out, nullptr}, public_options(true, threads, text_limit),
                  message);
}

int colt1_measure(const unsigned char* input, uint64_t len, uint64_t* text_len, const char** message, int threads) {
    return encode(input, len, Target{Target::MEASURED, nullptr, nullptr, text_len}, public_options(false, threads),
                  message);
}

int colt1_encode_placed(unsigned char* input, uint64_t len, PlacedSink* sink, const char** message, int threads) {
    return encode(input, len, Target{Target::PLACED, nullptr, sink}, public_options(true, threads), message);
}

int colt1_encode_with(const unsigned char* input, uint64_t len, const EncodeOptions& opts, ByteBuffer* out,
                      const char** message) {
    return encode(input, len, Target{Target::IN_MEMORY, out, nullptr}, opts, message);
}

int colt1_encode_placed_with(const unsigned char* input, uint64_t len, const EncodeOptions& opts, PlacedSink* sink,
                             const char** message) {
    return encode(input, len, Target{Target::PLACED, nullptr, sink}, opts, message);
}
