// The projected read of container/column_read.h.
//
// Every block is decoded whole into the text's room, its check verified;
// the header line and the length lines are then walked to the text's end,
// every value of every column is checked to be a field as the CSV split
// cuts it, and the CSV of the columns asked for is written. What spares
// the work of a whole decode is the rebuild of every row and the parse of
// the columns not asked for.
//
// Threads and what they own: the blocks are decoded on up to `threads`
// threads, each taking the next block from an atomic cursor and writing only
// that block's range of the text; the values are then checked on up to
// `threads` threads, each taking the next piece of a column from a cursor
// and writing only that piece's record; the failure flags are atomic; the
// calling thread reads the text and the records once they have all
// returned.
#include "container/column_read.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "container/container.h"
#include "container/xz_parallel.h"
#include "core/growarray.h"
#include "core/workers.h"

namespace {

// The bytes of a column's values checked by one task.
constexpr uint64_t CHECK_PIECE = uint64_t{4} << 20;

struct Text {
    const unsigned char* stream = nullptr;
    lzma_check check = LZMA_CHECK_NONE;
    GrowArray<XzBlockPlace> places{64};
    unsigned char* text = nullptr;
    uint64_t len = 0;

    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { std::free(text); }
};

struct BlockRun {
    Text* t = nullptr;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
};

void* decode_worker(void* arg) {
    auto* run = static_cast<BlockRun*>(arg);
    for (uint64_t i; !run->failed.load() && (i = run->next.fetch_add(1)) < run->t->places.size;) {
        if (xz_decode_block(run->t->stream, run->t->check, run->t->places[i], run->t->text) != 0)
            run->failed.store(true);
    }
    return nullptr;
}

// Decodes every block whole, its check verified, on up to `threads`
// threads; false when one is damaged.
bool decode_all(Text* t, int threads) {
    BlockRun run;
    run.t = t;
    const uint64_t most = static_cast<uint64_t>(std::clamp(threads, 1, WORKERS_MAX));
    run_on_threads(static_cast<int>(std::min(t->places.size, most)), decode_worker, &run);
    return !run.failed.load();
}

} // namespace

bool column_value_is_field(const unsigned char* s, uint64_t n) {
    if (n > 0 && std::memchr(s, '\r', static_cast<size_t>(n)) != nullptr) return false;
    uint64_t i = 0;
    if (n > 0 && s[0] == '"') {
        // The quoted section: up to a quote that no quote follows.
        for (i = 1;;) {
            const void* q = i < n ? std::memchr(s + i, '"', static_cast<size_t>(n - i)) : nullptr;
            if (q == nullptr) return false;
            i = static_cast<uint64_t>(static_cast<const unsigned char*>(q) - s) + 1;
            if (i < n && s[i] == '"') {
                ++i;
                continue;
            }
            break;
        }
    }
    return i == n || std::memchr(s + i, ',', static_cast<size_t>(n - i)) == nullptr;
}

namespace {

bool blank_value(const unsigned char* s, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (s[i] != ' ' && s[i] != '\t') return false;
    }
    return true;
}

// The end of the value at s[0..] within `n` bytes: its LF, or s + n.
const unsigned char* value_end(const unsigned char* s, uint64_t n) {
    const void* lf = n == 0 ? nullptr : std::memchr(s, '\n', static_cast<size_t>(n));
    return lf == nullptr ? s + n : static_cast<const unsigned char*>(lf);
}

// One piece of a column for the value check: the values that start in
// [from, to) of the column `col` (the last piece of a column also takes a
// value that starts at its end), and what the check found there.
struct CheckPiece {
    const FieldSpan* col = nullptr;
    uint64_t from = 0, to = 0;
    uint64_t lfs = 0; // the LFs in [from, to)
};

struct CheckRun {
    CheckPiece* pieces = nullptr;
    uint64_t count = 0;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
};

// Whether every value that starts in the piece is a field of the split.
bool check_piece(CheckPiece* p) {
    const unsigned char* base = p->col->ptr;
    const uint64_t len = p->col->len;
    const bool last = p->to == len;
    uint64_t at = p->from;
    if (at > 0) {
        // The first value that starts here: after the first LF from at - 1.
        const void* lf = std::memchr(base + at - 1, '\n', static_cast<size_t>(len - at + 1));
        at = lf == nullptr ? len + 1 : static_cast<uint64_t>(static_cast<const unsigned char*>(lf) - base) + 1;
    }
    p->lfs = static_cast<uint64_t>(std::count(base + p->from, base + p->to, '\n'));
    while (at < p->to || (last && at == p->to)) {
        const unsigned char* e = value_end(base + at, len - at);
        const uint64_t n = static_cast<uint64_t>(e - (base + at));
        if (!column_value_is_field(base + at, n)) return false;
        at += n + 1;
    }
    return true;
}

void* check_worker(void* arg) {
    auto* run = static_cast<CheckRun*>(arg);
    for (uint64_t i; !run->failed.load() && (i = run->next.fetch_add(1)) < run->count;) {
        if (!check_piece(&run->pieces[i])) run->failed.store(true);
    }
    return nullptr;
}

// Checks, on up to `threads` threads, that each of the `ncols` columns
// holds a value for each of `rows` rows and that every value is a field of
// the split: COLUMNS_OK, COLUMNS_WHOLE or COLUMNS_NO_MEMORY.
int check_values(const FieldSpan* cols, uint64_t ncols, uint64_t rows, int threads) {
    GrowArray<CheckPiece> pieces{64};
    for (uint64_t c = 0; c < ncols; ++c) {
        uint64_t from = 0;
        do {
            const uint64_t to = cols[c].len - from > CHECK_PIECE ? from + CHECK_PIECE : cols[c].len;
            if (!pieces.push(CheckPiece{&cols[c], from, to, 0})) return COLUMNS_NO_MEMORY;
            from = to;
        } while (from < cols[c].len);
    }
    CheckRun run;
    run.pieces = pieces.data;
    run.count = pieces.size;
    const uint64_t most = static_cast<uint64_t>(std::clamp(threads, 1, WORKERS_MAX));
    run_on_threads(static_cast<int>(std::min(pieces.size, most)), check_worker, &run);
    if (run.failed.load()) return COLUMNS_WHOLE;
    uint64_t i = 0;
    for (uint64_t c = 0; c < ncols; ++c) {
        uint64_t lfs = 0;
        for (; i < pieces.size && pieces[i].col == &cols[c]; ++i) lfs += pieces[i].lfs;
        if (lfs != rows - 1) return COLUMNS_WHOLE;
    }
    return COLUMNS_OK;
}

// The CSV of one column: its values, blank ones quoted, each ended by LF.
int write_one(const FieldSpan& col, ByteBuffer* csv) {
    const unsigned char* end = col.ptr + col.len;
    uint64_t quoted = 0;
    for (const unsigned char* s = col.ptr;;) {
        const unsigned char* e = value_end(s, static_cast<uint64_t>(end - s));
        if (blank_value(s, static_cast<uint64_t>(e - s))) ++quoted;
        if (e == end) break;
        s = e + 1;
    }
    if (bytebuf_reserve(csv, col.len + 1 + 2 * quoted) != 0) return COLUMNS_NO_MEMORY;
    unsigned char* out = csv->data;
    for (const unsigned char* s = col.ptr;;) {
        const unsigned char* e = value_end(s, static_cast<uint64_t>(end - s));
        const uint64_t n = static_cast<uint64_t>(e - s);
        const bool q = blank_value(s, n);
        if (q) *out++ = '"';
        std::memcpy(out, s, n);
        out += n;
        if (q) *out++ = '"';
        *out++ = '\n';
        if (e == end) break;
        s = e + 1;
    }
    csv->len = static_cast<uint64_t>(out - csv->data);
    return COLUMNS_OK;
}

// The CSV of several columns, row by row.
int write_rows(const FieldSpan* cols, size_t ncols, uint64_t rows, ByteBuffer* csv) {
    uint64_t total = rows * ncols; // a comma or the LF after every value
    for (size_t k = 0; k < ncols; ++k) total += cols[k].len - (rows - 1);
    if (bytebuf_reserve(csv, total) != 0) return COLUMNS_NO_MEMORY;
    GrowArray<const unsigned char*> at{16};
    if (!at.reserve(ncols)) return COLUMNS_NO_MEMORY;
    for (size_t k = 0; k < ncols; ++k) at[k] = cols[k].ptr;
    unsigned char* out = csv->data;
    for (uint64_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < ncols; ++k) {
            const unsigned char* end = cols[k].ptr + cols[k].len;
            const unsigned char* e = value_end(at[k], static_cast<uint64_t>(end - at[k]));
            const uint64_t n = static_cast<uint64_t>(e - at[k]);
            std::memcpy(out, at[k], n);
            out += n;
            *out++ = k + 1 < ncols ? ',' : '\n';
            at[k] = e + 1;
        }
    }
    csv->len = total;
    return COLUMNS_OK;
}

} // namespace

int container_read_columns(const unsigned char* data, uint64_t len, uint64_t table_cols, const uint32_t* cols,
                           size_t ncols, int threads, ByteBuffer* csv) {
    ContainerHeader header{};
    if (ncols == 0 || parse_container_header(data, len, &header) != 0) return COLUMNS_WHOLE;
    Text t;
    t.stream = data + CONTAINER_HEADER_SIZE;
    if (xz_block_places(t.stream, static_cast<size_t>(len - CONTAINER_HEADER_SIZE), &t.places, &t.check, &t.len) != 0)
        return COLUMNS_WHOLE;
    if (t.places.size < 2 || t.len == 0 || t.len != header.transposed_size) return COLUMNS_WHOLE;
    for (size_t k = 1; k < ncols; ++k) {
        if (cols[k] <= cols[k - 1]) return COLUMNS_WHOLE;
    }
    t.text = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(t.len)));
    if (t.text == nullptr) return COLUMNS_NO_MEMORY;
    if (!decode_all(&t, threads)) return COLUMNS_WHOLE;

    // The header line as the encoder writes it; any other form is left to
    // the whole decode to judge.
    ColtHeader h{};
    uint64_t pos = 0;
    bool canonical = false;
    const char* message = nullptr;
    if (colt1_read_header(t.text, t.len, &h, &pos, &canonical, &message) != 0 || !canonical) return COLUMNS_WHOLE;
    if (!h.uniform || h.cols < 2 || h.cols != table_cols || h.rows == 0 || cols[ncols - 1] >= h.cols)
        return COLUMNS_WHOLE;

    // Every column's section, from its length line.
    GrowArray<FieldSpan> all{16};
    if (!all.reserve(h.cols)) return COLUMNS_NO_MEMORY;
    uint64_t values = 0; // the bytes of every value
    for (uint64_t c = 0; c < h.cols; ++c) {
        uint64_t n = 0;
        if (parse_length_line(t.text, t.len, &pos, "COL", &n) != 0 || n > t.len - pos) return COLUMNS_WHOLE;
        all[c] = FieldSpan{t.text + pos, n};
        values += n;
        pos += n;
    }
    all.size = h.cols;
    if (pos != t.len) return COLUMNS_WHOLE;
    const int checked = check_values(all.data, h.cols, h.rows, threads);
    if (checked != COLUMNS_OK) return checked;
    // The table these rows rebuild to is as long as the header says: each
    // column holds rows - 1 LFs, each row cols - 1 commas and its line end.
    const uint64_t eol = h.crlf ? 2 : 1;
    const uint64_t table = values - h.cols * (h.rows - 1) + h.rows * (h.cols - 1 + eol) - (h.final_newline ? 0 : eol);
    if (table != header.original_size) return COLUMNS_WHOLE;

    GrowArray<FieldSpan> spans{16};
    if (!spans.reserve(ncols)) return COLUMNS_NO_MEMORY;
    for (size_t k = 0; k < ncols; ++k) spans[k] = all[cols[k]];
    spans.size = ncols;
    const int out = ncols == 1 ? write_one(spans[0], csv) : write_rows(spans.data, ncols, h.rows, csv);
    if (out != COLUMNS_OK) {
        std::free(csv->data);
        *csv = ByteBuffer{};
    }
    return out;
}
