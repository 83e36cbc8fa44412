// The split and the copy pass (in memory or placed) on threads, by ranges
// of rows.
//
// A row can start only after an LF outside quotes, and whether an LF is
// outside quotes depends on every quote before it. So the input is first
// cut every so many bytes (on block boundaries), and each cut range is
// classified from each of the three states the classifier can be in where a
// range begins (at a field start, inside an unquoted field, inside quotes):
// for each, the state at the range's end and the first row start in it.
// Chained from the start of the input, these give the true state at every
// cut and so the first true row start after it. Those row starts bound the
// ranges of rows that the split then walks, one range per job, each from
// the state at a row start; a range whose walk does not end at a row end
// tells that the input changed between the passes.
//
// Who owns what:
//  - the input: read by every thread, written by none (the copy pass hands
//    pages of it back to the system only inside the range its thread holds);
//  - CutScan k (first pass) and RangeSplit k (split): written only by the
//    worker that took job k, read by the calling thread after the join;
//  - the text: during the copy pass, each column's blob is cut into one
//    piece per range (from the totals of the ranges before), and piece k
//    of every column is written only by the worker that took range k (in
//    memory straight into the text, placed through the worker's slots);
//  - SplitRanges::rooms row w, and in the placed copy the w-th row of
//    slots (one per column): worker w's alone;
//  - the sink of the placed copy: called by every worker at once, each
//    with pieces of its own ranges, never two that overlap;
//  - the job counters, the answer that the input changed and the first
//    failed put (Placing::rc): atomics shared by the workers of one pass.
#include "colt1/split_threads.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/csv_walk.h"
#include "colt1/scan.h"
#include "core/growarray.h"
#include "core/memory.h"
#include "core/workers.h"

namespace {

using colt1_walk::CHUNK_BLOCKS;
using colt1_walk::CHUNK_BYTES;
using colt1_walk::take_chunk;
using colt1_walk::walk_input;
using colt1_walk::Window;

// A range takes at least this much input unless EncodeOptions says otherwise.
constexpr uint64_t RANGE_BYTES = uint64_t{1} << 20;
// Ranges per thread, so that a thread slowed down by others holds up little;
// one when the copy pass releases the input, whose pages across the end of
// a range stay until the end.
constexpr uint64_t RANGES_PER_THREAD = 4;
constexpr uint64_t NONE = UINT64_MAX;

// ---- first pass: the quote state at each cut ----

// The states a cut can fall in: 0 at a field start (a quote there opens a
// section; also right after a closing quote, which acts the same), 1 inside
// an unquoted field (a quote there is data), 2 inside a quoted section.
constexpr int STATES = 3;

CsvScanState state_of(int k) {
    CsvScanState st;
    st.in_quotes = k == 2 ? ~uint64_t{0} : 0;
    st.may_open = k == 0 ? 1 : 0;
    return st;
}

// Inside quotes the classifiers' may_open has no effect on what follows.
int key_of(const CsvScanState& st) { return st.in_quotes != 0 ? 2 : st.may_open != 0 ? 0 : 1; }

// One cut range [from, to) of the first pass, for each state k at `from`:
// the state at `to` and the offset just after the first LF outside quotes
// (NONE when there is none).
struct CutScan {
    uint64_t from, to;
    bool from_start; // the range begins the input: state 0 only
    int end[STATES];
    uint64_t row[STATES];
};

// Classifies the cut range through `classify` from each state at once, a
// chunk at a time; two states that meet at a chunk's end go on as one.
void scan_cut(const unsigned char* input, CsvClassifyFn classify, CutScan* cut) {
    Window win;
    uint64_t delims[CHUNK_BLOCKS];
    CsvScanState st[STATES];
    int owner[STATES]; // the walk that state k follows now
    bool alive[STATES];
    const int walks = cut->from_start ? 1 : STATES;
    for (int k = 0; k < STATES; ++k) {
        st[k] = state_of(k);
        owner[k] = k;
        alive[k] = k < walks;
        cut->row[k] = NONE;
        cut->end[k] = 0;
    }
    const unsigned char* in = input + cut->from;
    const uint64_t n = cut->to - cut->from;
    for (uint64_t base = 0; base < n; base += CHUNK_BYTES) {
        const uint64_t m = n - base < CHUNK_BYTES ? n - base : CHUNK_BYTES;
        for (int t = 0; t < walks; ++t) {
            if (!alive[t]) continue;
            const uint64_t blocks = take_chunk(in, base, m, classify, &st[t], &win, delims);
            bool need = false;
            for (int k = 0; k < walks; ++k) need = need || (owner[k] == t && cut->row[k] == NONE);
            if (!need) continue;
            uint64_t found = NONE;
            for (uint64_t b = 0; b < blocks && found == NONE; ++b) {
                for (uint64_t d = delims[b]; d != 0; d &= d - 1) {
                    const uint64_t at = 64 * b + static_cast<uint64_t>(__builtin_ctzll(d));
                    if (*win.at(Window::AT + at) == '\n') {
                        found = cut->from + base + at + 1;
                        break;
                    }
                }
            }
            if (found == NONE) continue;
            for (int k = 0; k < walks; ++k) {
                if (owner[k] == t && cut->row[k] == NONE) cut->row[k] = found;
            }
        }
        for (int t = 0; t < walks; ++t) {
            for (int u = t + 1; u < walks; ++u) {
                if (!alive[t] || !alive[u] || key_of(st[t]) != key_of(st[u])) continue;
                alive[u] = false;
                for (int k = 0; k < walks; ++k) {
                    if (owner[k] == u) owner[k] = t;
                }
            }
        }
    }
    for (int k = 0; k < walks; ++k) cut->end[k] = key_of(st[owner[k]]);
}

struct CutJobs {
    const unsigned char* input;
    CsvClassifyFn classify;
    CutScan* cuts;
    uint64_t count;
    std::atomic<uint64_t> next{0};
};

void* cut_worker(void* arg) {
    auto* j = static_cast<CutJobs*>(arg);
    for (uint64_t k; (k = j->next.fetch_add(1)) < j->count;) scan_cut(j->input, j->classify, &j->cuts[k]);
    return nullptr;
}

// ---- second pass: the split of each range of rows ----

// What the split found in one range of rows, as the one-thread split
// counts it.
struct RangeSplit {
    uint64_t rows = 0;
    uint64_t cols = 0;        // the most fields of a row
    uint64_t first_count = 0; // fields of the range's first row
    bool uniform = true;      // every row has first_count fields
    bool crlf_rows = false, lf_rows = false, raw_newline = false;
    bool open_end = false; // the last row has no line ending
    bool no_memory = false; // a table could not grow: the counts are short
    GrowArray<uint64_t> col_len{256};
    GrowArray<uint64_t> row_fields{64}; // kept only once the rows differ
};

void split_range(const unsigned char* in, uint64_t len, CsvClassifyFn classify, RangeSplit* r) {
    auto on_field = [&](FieldSpan f, uint64_t col) {
        if (col == r->col_len.size && !r->col_len.push(0)) r->no_memory = true;
        if (col < r->col_len.size) r->col_len[col] += f.len;
    };
    auto on_row_end = [&](uint64_t nfields, int kind) {
        if (kind == 2) r->crlf_rows = true;
        if (kind == 1) r->lf_rows = true;
        r->open_end = kind == 0;
        if (nfields > r->cols) r->cols = nfields;
        if (r->rows == 0) r->first_count = nfields;
        if (r->uniform && nfields != r->first_count) {
            r->uniform = false;
            if (!r->row_fields.reserve(r->rows + 1)) r->no_memory = true;
            for (uint64_t i = 0; i < r->rows && !r->no_memory; ++i) r->no_memory = !r->row_fields.push(r->first_count);
        }
        if (!r->uniform && !r->no_memory && !r->row_fields.push(nfields)) r->no_memory = true;
        ++r->rows;
    };
    walk_input(in, len, classify, &r->raw_newline, [](uint64_t) {}, on_field, on_field, on_row_end);
}

struct SplitJobs {
    const unsigned char* input;
    CsvClassifyFn classify;
    const uint64_t* at; // range k is [at[k], at[k + 1])
    RangeSplit* parts;
    uint64_t count;
    std::atomic<uint64_t> next{0};
};

void* split_worker(void* arg) {
    auto* j = static_cast<SplitJobs*>(arg);
    for (uint64_t k; (k = j->next.fetch_add(1)) < j->count;)
        split_range(j->input + j->at[k], j->at[k + 1] - j->at[k], j->classify, &j->parts[k]);
    return nullptr;
}

} // namespace

int split_on_threads(const unsigned char* input, uint64_t len, const EncodeOptions& opts, Split* sp,
                     SplitRanges* ranges, const char** message) {
    int threads = opts.threads < COLT1_SPLIT_THREADS_MAX ? opts.threads : COLT1_SPLIT_THREADS_MAX;
    if (threads < 2) return 1;
    const uint64_t least = opts.range_bytes != 0 ? opts.range_bytes : RANGE_BYTES;
    uint64_t want = static_cast<uint64_t>(threads) * (opts.release ? 1 : RANGES_PER_THREAD);
    if (want > SPLIT_RANGES_MAX) want = SPLIT_RANGES_MAX;
    if (want > len / least) want = len / least;
    if (want < 2) return 1;

    // The cuts, on block boundaries, and the state of the quotes at each.
    CutScan cuts[SPLIT_RANGES_MAX];
    uint64_t ncuts = 0;
    uint64_t from = 0;
    for (uint64_t i = 1; i <= want; ++i) {
        const uint64_t to = i == want ? len : (len / want * i) & ~uint64_t{63};
        if (to <= from) continue;
        cuts[ncuts++] = CutScan{from, to, from == 0, {}, {}};
        from = to;
    }
    {
        CutJobs jobs{input, opts.classify, cuts, ncuts};
        run_on_threads(threads, cut_worker, &jobs);
    }
    uint64_t at[SPLIT_RANGES_MAX + 1];
    uint64_t count = 0;
    at[0] = 0;
    int state = 0;
    for (uint64_t i = 0; i < ncuts; ++i) {
        if (i > 0) {
            const uint64_t r = cuts[i].row[state];
            if (r != NONE && r < len) at[++count] = r;
        }
        state = cuts[i].end[state];
    }
    at[++count] = len;
    if (count < 2) return 1;

    // Each range of rows split on its own.
    auto* parts = new (std::nothrow) RangeSplit[count];
    if (parts == nullptr) {
        *message = MSG_NO_MEMORY;
        return -1;
    }
    struct PartsFreed {
        RangeSplit* p;
        ~PartsFreed() { delete[] p; }
    } parts_freed{parts};
    {
        SplitJobs jobs{input, opts.classify, at, parts, count};
        run_on_threads(threads, split_worker, &jobs);
    }
    for (uint64_t k = 0; k < count; ++k) {
        if (parts[k].no_memory) {
            *message = MSG_NO_MEMORY;
            return -1;
        }
    }
    // Every range but the last must end where a row ends, as its cut said;
    // one that does not read other bytes than the first pass did.
    for (uint64_t k = 0; k + 1 < count; ++k) {
        if (parts[k].open_end) return 1;
    }

    // The ranges added up, as the one-thread split counts the rows in order.
    ColtHeader& h = sp->h;
    bool crlf_rows = false, lf_rows = false, raw_newline = false, uniform = true;
    for (uint64_t k = 0; k < count; ++k) {
        const RangeSplit& p = parts[k];
        crlf_rows = crlf_rows || p.crlf_rows;
        lf_rows = lf_rows || p.lf_rows;
        raw_newline = raw_newline || p.raw_newline;
        uniform = uniform && p.uniform && p.first_count == parts[0].first_count;
        if (p.cols > h.cols) h.cols = p.cols;
        h.rows += p.rows;
    }
    if (crlf_rows && lf_rows) {
        *message = MSG_MIXED_ENDINGS;
        return -1;
    }
    if (raw_newline) {
        *message = MSG_RAW_NEWLINE;
        return -1;
    }
    h.crlf = crlf_rows ? 1 : 0;
    h.final_newline = parts[count - 1].open_end ? 0 : 1;
    h.uniform = uniform ? 1 : 0;

    const uint64_t cols = h.cols;
    // More copy threads than ranges would find nothing to do.
    const int copiers = count < static_cast<uint64_t>(threads) ? static_cast<int>(count) : threads;
    if (cols > SIZE_MAX / sizeof(uint64_t) / (count + 1) ||
        cols > SIZE_MAX / sizeof(ColumnOut) / static_cast<uint64_t>(copiers)) {
        *message = MSG_NO_MEMORY;
        return -1;
    }
    ranges->col_at = static_cast<uint64_t*>(alloc_large(static_cast<size_t>((count + 1) * cols * sizeof(uint64_t))));
    ranges->rooms = static_cast<ColumnOut*>(
        alloc_large(static_cast<size_t>(static_cast<uint64_t>(copiers) * cols * sizeof(ColumnOut))));
    if (ranges->col_at == nullptr || ranges->rooms == nullptr) {
        *message = MSG_NO_MEMORY;
        return -1;
    }
    if (!uniform && !sp->row_fields.reserve(h.rows)) {
        *message = MSG_NO_MEMORY;
        return -1;
    }
    std::memset(ranges->col_at, 0, static_cast<size_t>(cols * sizeof(uint64_t)));
    for (uint64_t k = 0; k < count; ++k) {
        const RangeSplit& p = parts[k];
        const uint64_t* before = ranges->col_at + k * cols;
        uint64_t* after = ranges->col_at + (k + 1) * cols;
        for (uint64_t c = 0; c < cols; ++c) after[c] = before[c] + (c < p.col_len.size ? p.col_len[c] : 0);
        if (!uniform) {
            // Reserved above: these pushes do not fail.
            for (uint64_t i = 0; i < p.rows; ++i)
                (void)sp->row_fields.push(p.uniform ? p.first_count : p.row_fields[i]);
        }
        ranges->at[k] = at[k];
        ranges->rows[k + 1] = ranges->rows[k] + p.rows;
    }
    if (!sp->col_len.reserve(cols)) {
        *message = MSG_NO_MEMORY;
        return -1;
    }
    for (uint64_t c = 0; c < cols; ++c) (void)sp->col_len.push(ranges->col_at[count * cols + c]);
    ranges->at[count] = len;
    ranges->count = count;
    ranges->cols = cols;
    ranges->threads = copiers;
    return 0;
}

// ---- the copy pass ----

namespace {

// One copy pass: its input, split and target (in memory: `blob`; placed:
// `blob_at` and `slots`, with pl->sink), shared by its workers.
struct CopyJobs {
    const unsigned char* input;
    const Split* sp;
    const SplitRanges* ranges;
    const EncodeOptions* opts;
    unsigned char* const* blob; // in memory: where each column's blob lies; null when placed
    const uint64_t* blob_at;    // placed: where each column's blob begins in the text
    unsigned char* slots;       // placed: worker w's slot of column c at (w * cols + c) * pl->slot
    Placing* pl;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> worker{0};
    std::atomic<bool> changed{false};
};

// Copies range k into its piece of every column through `room` (one per
// column) and, placed, the slots at `slots` (one per column). Returns true
// when the range is not what the split saw.
bool copy_range(const CopyJobs& j, uint64_t k, ColumnOut* room, unsigned char* slots) {
    const Split& sp = *j.sp;
    const SplitRanges& rg = *j.ranges;
    const ColtHeader& h = sp.h;
    const uint64_t cols = h.cols;
    const uint64_t row0 = rg.rows[k], row_end = rg.rows[k + 1];
    Placing* pl = j.pl;
    // The piece of range k in column c begins after the values and LFs of
    // the ranges before, and holds its own values and an LF after each of
    // them but the table's last.
    const uint64_t* before = rg.col_at + k * cols;
    const uint64_t* after = before + cols;
    const uint64_t lfs = row_end - row0 - (row_end == h.rows ? 1 : 0);
    for (uint64_t c = 0; c < cols; ++c) {
        const uint64_t at = before[c] + row0;
        const uint64_t n = (after[c] - before[c]) + lfs;
        room[c] = j.blob != nullptr ? open_room(pl, j.blob[c] + at, 0, n)
                                    : open_room(pl, slots + c * pl->slot, j.blob_at[c] + at, n);
    }
    const unsigned char* in = j.input + rg.at[k];
    const uint64_t len = rg.at[k + 1] - rg.at[k];
    uint64_t row = row0;
    bool sep = row + 1 < h.rows; // the current row is not the table's last
    bool quoted_lf = false;
    bool changed = false;
    const int ending = h.crlf ? 2 : 1;
    // Only whole pages inside the range are handed back, each as soon as the
    // walk has passed it: from the first that begins in the range up to the
    // chunk the walk takes next.
    const auto page = static_cast<uintptr_t>(HUGE_PAGE);
    uintptr_t kept = (reinterpret_cast<uintptr_t>(in) + page - 1) & ~(page - 1);
    auto release = [&](uint64_t base) {
        if (!j.opts->release) return;
        const uintptr_t upto = (reinterpret_cast<uintptr_t>(in) + base) & ~(page - 1);
        if (upto > kept) {
            release_pages(reinterpret_cast<void*>(kept), static_cast<size_t>(upto - kept));
            kept = upto;
        }
    };
    // As the one-thread copy pass writes a field (colt1/encode.cpp).
    auto put = [&](FieldSpan f, uint64_t col, bool ends) {
        if (col >= cols) {
            changed = true;
            return;
        }
        ColumnOut& o = room[col];
        const bool lf = ends && sep;
        const uint64_t left = static_cast<uint64_t>(o.lim - o.w);
        if (f.len + (lf ? 1 : 0) <= left) {
            colt1_scan::copy_short(o.w, f.ptr, f.len, left >= 16);
            o.w += f.len;
            if (lf) *o.w++ = '\n';
        } else if (!put_bytes(pl, o, f.ptr, f.len) || (lf && !put_lf(pl, o))) {
            changed = true;
        }
    };
    auto copy_field = [&](FieldSpan f, uint64_t col) { put(f, col, true); };
    auto copy_part = [&](FieldSpan f, uint64_t col) { put(f, col, false); };
    auto next_row = [&](uint64_t nfields, int kind) {
        if (row >= row_end) {
            changed = true;
            return;
        }
        const uint64_t want = h.uniform ? cols : sp.row_fields[row];
        const int want_kind = row + 1 == h.rows && h.final_newline == 0 ? 0 : ending;
        if (nfields != want || kind != want_kind) changed = true;
        if (sep) {
            for (uint64_t c = nfields; c < cols; ++c) {
                if (!put_lf(pl, room[c])) changed = true;
            }
        }
        if (++row + 1 >= h.rows) sep = false;
    };
    walk_input(in, len, j.opts->classify, &quoted_lf, release, copy_field, copy_part, next_row);
    if (row != row_end || quoted_lf) changed = true;
    for (uint64_t c = 0; c < cols; ++c) {
        const ColumnOut& o = room[c];
        if (o.w != o.lim || o.left != 0) changed = true;
        place_rest(pl, o);
    }
    return changed;
}

void* copy_worker(void* arg) {
    auto* j = static_cast<CopyJobs*>(arg);
    const uint64_t w = j->worker.fetch_add(1);
    const uint64_t cols = j->ranges->cols;
    ColumnOut* room = j->ranges->rooms + w * cols;
    unsigned char* slots = j->slots != nullptr ? j->slots + w * cols * j->pl->slot : nullptr;
    for (uint64_t k; (k = j->next.fetch_add(1)) < j->ranges->count;) {
        if (j->pl->rc.load(std::memory_order_relaxed) != 0) break;
        if (copy_range(*j, k, room, slots)) j->changed.store(true);
    }
    return nullptr;
}

} // namespace

bool copy_on_threads(const unsigned char* input, const Split& sp, const SplitRanges& ranges, const EncodeOptions& opts,
                     unsigned char* const* blob) {
    Placing in_memory;
    CopyJobs jobs{input, &sp, &ranges, &opts, blob, nullptr, nullptr, &in_memory};
    run_on_threads(ranges.threads, copy_worker, &jobs);
    return jobs.changed.load();
}

bool place_on_threads(const unsigned char* input, const Split& sp, const SplitRanges& ranges, const EncodeOptions& opts,
                      const uint64_t* blob_at, int threads, unsigned char* slots, Placing* pl) {
    CopyJobs jobs{input, &sp, &ranges, &opts, nullptr, blob_at, slots, pl};
    run_on_threads(threads, copy_worker, &jobs);
    return jobs.changed.load();
}
