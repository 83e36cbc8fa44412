// The projected read of container/column_read.h.
//
// The text is given room of its whole length (pages nobody writes are never
// touched), and only parts of it are decoded into their places: a block
// from its start up to each section's length line in it (the first bytes
// where a section starts the block, which is how the threaded encoder
// cuts a column of a large table), and every block that holds a byte of a
// column asked for, whole. The length lines are walked from the header line
// to the text's end, so each section's place is known before its blocks
// are chosen.
//
// Threads and what they own: the blocks of the columns are decoded on up to
// `threads` threads, each taking the next block from an atomic cursor and
// writing only that block's range of the text; the failure flag is atomic;
// the calling thread reads the text once they have all returned.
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

// The longest header line the decoder accepts, with its LF.
constexpr uint64_t HEADER_LINE_MAX = 128;
// The longest length line: "COL ", 31 bytes of number and the LF.
constexpr uint64_t LENGTH_LINE_MAX = 36;

struct Text {
    const unsigned char* stream = nullptr;
    lzma_check check = LZMA_CHECK_NONE;
    GrowArray<XzBlockPlace> places{64};
    GrowArray<uint64_t> have{64}; // per block: the bytes the walk has decoded from its start
    unsigned char* text = nullptr;
    uint64_t len = 0;
    XzBlockReader reader; // the block the walk is in, while it is not whole

    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() {
        xz_reader_close(&reader);
        std::free(text);
    }
};

// The block that holds text byte `pos` (< len).
uint64_t block_of(const Text& t, uint64_t pos) {
    const XzBlockPlace* first = t.places.data;
    const XzBlockPlace* past = first + t.places.size;
    const XzBlockPlace* b =
        std::upper_bound(first, past, pos, [](uint64_t p, const XzBlockPlace& x) { return p < x.out_at; });
    return static_cast<uint64_t>(b - first) - 1;
}

// Decodes what text[pos, pos + n) needs (clamped to the text), from the
// start of each block that holds a part of it on to that part, with one
// decoder kept open in the block the walk is in.
bool ensure(Text* t, uint64_t pos, uint64_t n) {
    if (pos >= t->len) return false;
    const uint64_t end = std::min(t->len, pos + n);
    for (uint64_t b = block_of(*t, pos); b < t->places.size && t->places[b].out_at < end; ++b) {
        const XzBlockPlace& p = t->places[b];
        const uint64_t need = std::min(end - p.out_at, p.size);
        if (t->have[b] >= need) continue;
        if (!t->reader.open || t->reader.place.in_at != p.in_at) {
            xz_reader_close(&t->reader);
            if (xz_reader_open(&t->reader, t->stream, t->check, p) != 0) return false;
        }
        if (xz_reader_to(&t->reader, need, t->text) != 0) return false;
        t->have[b] = need;
    }
    return true;
}

// Reads "<digits>" from s[*i] up to a blank or the end; false for none or
// more than fits.
bool read_number(const unsigned char* s, uint64_t n, uint64_t* i, uint64_t* v) {
    const uint64_t start = *i;
    *v = 0;
    while (*i < n && s[*i] >= '0' && s[*i] <= '9' && *i - start < 19) *v = *v * 10 + (s[(*i)++] - '0');
    return *i > start && (*i == n || s[*i] == ' ');
}

// The header line as the encoder writes it ("COLT1 rows cols crlf final
// uniform"), ending at text[*pos - 1]; false for any other form (which the
// whole decode then judges).
bool read_header(const Text& t, ColtHeader* h, uint64_t* pos) {
    const uint64_t reach = std::min(t.len, HEADER_LINE_MAX);
    const void* lf = std::memchr(t.text, '\n', static_cast<size_t>(reach));
    if (lf == nullptr) return false;
    const uint64_t n = static_cast<uint64_t>(static_cast<const unsigned char*>(lf) - t.text);
    if (n < 6 || std::memcmp(t.text, "COLT1 ", 6) != 0) return false;
    uint64_t v[5];
    uint64_t i = 6;
    for (int k = 0; k < 5; ++k) {
        if (!read_number(t.text, n, &i, &v[k])) return false;
        if (k < 4 && i++ == n) return false;
    }
    if (i != n || v[2] > 1 || v[3] > 1 || v[4] > 1) return false;
    *h = ColtHeader{v[0], v[1], static_cast<int>(v[2]), static_cast<int>(v[3]), static_cast<int>(v[4])};
    *pos = n + 1;
    return true;
}

struct BlockRun {
    Text* t = nullptr;
    const uint64_t* blocks = nullptr; // the blocks to decode whole
    uint64_t count = 0;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
};

void* decode_worker(void* arg) {
    auto* run = static_cast<BlockRun*>(arg);
    for (uint64_t i; !run->failed.load() && (i = run->next.fetch_add(1)) < run->count;) {
        const XzBlockPlace& p = run->t->places[run->blocks[i]];
        if (xz_decode_block(run->t->stream, run->t->check, p, run->t->text) != 0) run->failed.store(true);
    }
    return nullptr;
}

// Decodes whole, its check verified, on up to `threads` threads, every
// block that holds a byte of the spans.
int decode_spans(Text* t, const FieldSpan* spans, size_t nspans, int threads) {
    GrowArray<uint64_t> blocks{64};
    uint64_t last = UINT64_MAX; // spans ascend: a block shared by neighbours is taken once
    for (size_t k = 0; k < nspans; ++k) {
        const uint64_t at = static_cast<uint64_t>(spans[k].ptr - t->text);
        if (spans[k].len == 0) continue;
        for (uint64_t b = block_of(*t, at); b < t->places.size && t->places[b].out_at < at + spans[k].len; ++b) {
            if (b == last) continue;
            if (!blocks.push(b)) return COLUMNS_NO_MEMORY;
            last = b;
        }
    }
    BlockRun run;
    run.t = t;
    run.blocks = blocks.data;
    run.count = blocks.size;
    const uint64_t most = static_cast<uint64_t>(std::clamp(threads, 1, WORKERS_MAX));
    if (blocks.size > 0) run_on_threads(static_cast<int>(std::min(blocks.size, most)), decode_worker, &run);
    return run.failed.load() ? COLUMNS_WHOLE : COLUMNS_OK;
}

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
    if (!t.have.reserve(t.places.size)) return COLUMNS_NO_MEMORY;
    for (uint64_t b = 0; b < t.places.size; ++b) t.have[b] = 0;
    t.have.size = t.places.size;
    t.text = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(t.len)));
    if (t.text == nullptr) return COLUMNS_NO_MEMORY;

    ColtHeader h{};
    uint64_t pos = 0;
    if (!ensure(&t, 0, HEADER_LINE_MAX) || !read_header(t, &h, &pos)) return COLUMNS_WHOLE;
    if (!h.uniform || h.cols < 2 || h.cols != table_cols || h.rows == 0 || cols[ncols - 1] >= h.cols)
        return COLUMNS_WHOLE;
    for (size_t k = 1; k < ncols; ++k) {
        if (cols[k] <= cols[k - 1]) return COLUMNS_WHOLE;
    }

    // The sections, from their length lines.
    GrowArray<FieldSpan> spans{16};
    if (!spans.reserve(ncols)) return COLUMNS_NO_MEMORY;
    size_t want = 0;
    for (uint64_t c = 0; c < h.cols; ++c) {
        uint64_t n = 0;
        if (!ensure(&t, pos, LENGTH_LINE_MAX) || parse_length_line(t.text, t.len, &pos, "COL", &n) != 0 ||
            n > t.len - pos)
            return COLUMNS_WHOLE;
        if (want < ncols && cols[want] == c) spans[want++] = FieldSpan{t.text + pos, n};
        pos += n;
    }
    if (pos != t.len) return COLUMNS_WHOLE;
    spans.size = ncols;

    const int st = decode_spans(&t, spans.data, ncols, threads);
    if (st != COLUMNS_OK) return st;
    // Every column asked for holds a value for every row, and no CR, at
    // which a CSV parser may end a row the table does not end.
    for (size_t k = 0; k < ncols; ++k) {
        const uint64_t lfs = static_cast<uint64_t>(std::count(spans[k].ptr, spans[k].ptr + spans[k].len, '\n'));
        if (lfs != h.rows - 1) return COLUMNS_WHOLE;
        if (spans[k].len > 0 && std::memchr(spans[k].ptr, '\r', static_cast<size_t>(spans[k].len)) != nullptr)
            return COLUMNS_WHOLE;
    }
    const int out = ncols == 1 ? write_one(spans[0], csv) : write_rows(spans.data, ncols, h.rows, csv);
    if (out != COLUMNS_OK) {
        std::free(csv->data);
        *csv = ByteBuffer{};
    }
    return out;
}
