// COLT1 decoder.
//
// The whole text is validated before a byte is written. Instead of a
// rows x cols table of field views, the decoder keeps one entry per column
// that it has actually read (where the blob lies) and, for ragged tables, the
// counts it has actually read; the rebuild then walks the column blobs with
// one cursor per column. Memory therefore follows what the text holds, not
// what its header claims: a header announcing billions of rows costs nothing
// until sections that back the claim have been read.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "colt1/scan.h"
#include "colt1/walk.h"
#include "core/growarray.h"
#include "core/memory.h"

namespace {

constexpr const char* MSG_TRUNCATED_HEADER = "COLT1: truncated header";
constexpr const char* MSG_HEADER_TOO_LONG = "COLT1: header line too long";
constexpr const char* MSG_BAD_HEADER = "COLT1: bad magic/header";
constexpr const char* MSG_INCONSISTENT = "COLT1: row/column counts inconsistent";
constexpr const char* MSG_BAD_COUNTS_HEADER = "COLT1: bad COUNTS header";
constexpr const char* MSG_TRUNCATED_COUNTS = "COLT1: truncated COUNTS blob";
constexpr const char* MSG_TOO_MANY_COUNTS = "COLT1: too many counts";
constexpr const char* MSG_BAD_COUNTS = "COLT1: bad COUNTS blob";
constexpr const char* MSG_COUNTS_MISMATCH = "COLT1: counts length mismatch";
constexpr const char* MSG_BAD_COL_HEADER = "COLT1: bad COL header";
constexpr const char* MSG_TRUNCATED_COL = "COLT1: truncated COL blob";
constexpr const char* MSG_FIELD_COUNT = "COLT1: column field count mismatch";
constexpr const char* MSG_TRAILING = "COLT1: trailing data after last column";
constexpr const char* MSG_COUNT_ABOVE_COLS = "COLT1: row field count exceeds column count";

constexpr uint64_t MAX_HEADER_LINE = 127;
constexpr uint64_t MAX_NUMBER_TEXT = 31;

// White space as the C library's number scanners skip it (LF cannot occur
// inside a line).
inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads "COLT1 %ld %ld %ld %ld %ld" from a NUL-terminated line by the rules of
// sscanf, each value clamped to the signed 32-bit range. Returns how many
// values were read.
int scan_header(const char* s, int32_t v[5]) {
    if (std::strncmp(s, "COLT1", 5) != 0) return 0;
    s += 5;
    for (int i = 0; i < 5; ++i) {
        while (is_space(static_cast<unsigned char>(*s))) ++s;
        bool negative = false;
        if (*s == '+' || *s == '-') negative = *s++ == '-';
        if (!is_digit(static_cast<unsigned char>(*s))) return i;
        int64_t value = 0;
        for (; is_digit(static_cast<unsigned char>(*s)); ++s) {
            if (value <= INT64_C(1) << 40) value = value * 10 + (*s - '0');
        }
        if (negative) value = -value;
        if (value > INT32_MAX) value = INT32_MAX;
        if (value < INT32_MIN) value = INT32_MIN;
        v[i] = static_cast<int32_t>(value);
    }
    return 5;
}

// Whether a NUL-terminated header line is exactly as colt1_encode writes
// it: "COLT1", then five times a blank and a decimal number of at most ten
// digits, nothing else.
bool canonical_header(const char* s) {
    if (std::strncmp(s, "COLT1", 5) != 0) return false;
    s += 5;
    for (int i = 0; i < 5; ++i) {
        if (*s++ != ' ' || !is_digit(static_cast<unsigned char>(*s))) return false;
        int digits = 0;
        for (; is_digit(static_cast<unsigned char>(*s)); ++s) ++digits;
        if (digits > 10) return false;
    }
    return *s == '\0';
}

} // namespace

int colt1_read_header(const unsigned char* text, uint64_t len, ColtHeader* header, uint64_t* end, bool* canonical,
                      const char** message) {
    const void* lf = len == 0 ? nullptr : std::memchr(text, '\n', static_cast<size_t>(len));
    if (lf == nullptr) {
        *message = MSG_TRUNCATED_HEADER;
        return -1;
    }
    const uint64_t line_len = static_cast<uint64_t>(static_cast<const unsigned char*>(lf) - text);
    if (line_len > MAX_HEADER_LINE) {
        *message = MSG_HEADER_TOO_LONG;
        return -1;
    }
    char line[MAX_HEADER_LINE + 1];
    std::memcpy(line, text, static_cast<size_t>(line_len));
    line[line_len] = '\0';
    int32_t v[5];
    bool ok = scan_header(line, v) == 5 && v[0] >= 0 && v[1] >= 0;
    for (int i = 2; ok && i < 5; ++i) ok = v[i] == 0 || v[i] == 1;
    if (!ok) {
        *message = MSG_BAD_HEADER;
        return -1;
    }
    if ((v[0] == 0) != (v[1] == 0)) {
        *message = MSG_INCONSISTENT;
        return -1;
    }
    *header = ColtHeader{static_cast<uint64_t>(v[0]), static_cast<uint64_t>(v[1]), v[2], v[3], v[4]};
    *end = line_len + 1;
    // A value clamped to the 32-bit range is not what the line says.
    *canonical = canonical_header(line) && v[0] < INT32_MAX && v[1] < INT32_MAX;
    return 0;
}

int parse_length_line(const unsigned char* text, uint64_t len, uint64_t* pos, const char* keyword, uint64_t* value) {
    uint64_t at = *pos;
    if (at >= len) return -1;
    const uint64_t kw = std::strlen(keyword);
    // A valid line is at most the keyword, a blank and 31 bytes of number, so
    // the LF is looked for no further than that.
    uint64_t reach = len - at < kw + 2 + MAX_NUMBER_TEXT ? len - at : kw + 2 + MAX_NUMBER_TEXT;
    const void* lf = std::memchr(text + at, '\n', static_cast<size_t>(reach));
    if (lf == nullptr) return -1;
    const unsigned char* line = text + at;
    uint64_t line_len = static_cast<uint64_t>(static_cast<const unsigned char*>(lf) - line);
    if (line_len < kw + 2) return -1;
    if (std::memcmp(line, keyword, kw) != 0 || line[kw] != ' ') return -1;
    const unsigned char* s = line + kw + 1;
    const unsigned char* e = line + line_len;
    if (e - s > static_cast<ptrdiff_t>(MAX_NUMBER_TEXT)) return -1;
    while (s < e && is_space(*s)) ++s;
    bool negative = false;
    if (s < e && (*s == '+' || *s == '-')) negative = *s++ == '-';
    if (s == e || !is_digit(*s)) return -1;
    uint64_t v = 0;
    for (; s < e && is_digit(*s); ++s) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > UINT32_MAX) v = UINT32_MAX + uint64_t{1}; // saturates; capped below
    }
    if (s != e) return -1;
    if (v > UINT32_MAX) v = UINT32_MAX;
    if (negative) v = static_cast<uint32_t>(0u - static_cast<uint32_t>(v));
    *value = v;
    *pos = at + line_len + 1;
    return 0;
}

namespace {

// Length of the CSV a validated plan stands for, in *total. Returns 0, or -1
// when the walk's cursors cannot be had.
int rebuilt_length(const Colt1Plan& plan, uint64_t* length) {
    const ColtHeader& h = plan.header;
    uint64_t& total = *length;
    total = 0;
    if (h.cols == 0) return 0;
    const uint64_t eol_len = h.crlf ? 2 : 1;
    total = h.rows * eol_len - (h.final_newline ? 0 : eol_len);
    if (h.uniform) {
        // Every row has cols fields: the values' bytes are the blobs less
        // their separating LFs.
        total += h.rows * (h.cols - 1);
        for (uint64_t c = 0; c < h.cols; ++c) total += plan.blobs[c].len - (plan.blobs[c].len ? h.rows - 1 : 0);
        return 0;
    }
    // Ragged rows drop the values past their count, whose lengths only a
    // walk over the blobs tells.
    GrowArray<ColumnCursor> cur{64};
    if (!start_cursors(plan, &cur)) return -1;
    walk_rows(
        plan, cur.data, 0, h.rows, [&](FieldSpan f, uint64_t c) { total += f.len + (c > 0); }, [](uint64_t) {});
    return 0;
}

} // namespace

uint64_t colt1_plan_memory(const unsigned char* text, uint64_t len, int threads) {
    ColtHeader h{};
    uint64_t end = 0;
    bool canonical = false;
    const char* message = nullptr;
    if (colt1_read_header(text, len, &h, &end, &canonical, &message) != 0) return 0;
    // The tables only grow with sections the text holds: a count takes at
    // least two bytes of the COUNTS blob, a column its "COL n\n" line.
    const uint64_t rows = std::min<uint64_t>(h.rows, (len + 1) / 2);
    const uint64_t cols = std::min<uint64_t>(h.cols, len / 6);
    // Growing arrays may hold twice what they use; the rebuild walks the
    // columns with one cursor each, and on threads keeps a cursor table and
    // two slots of a piece per thread.
    uint64_t need = 2 * rows * sizeof(uint32_t) + 2 * cols * sizeof(FieldSpan) + cols * sizeof(ColumnCursor);
    if (threads > 1) {
        const auto n = static_cast<uint64_t>(std::min(threads, COLT1_REBUILD_THREADS_MAX));
        need += COLT1_REBUILD_CURSORS_MAX * sizeof(ColumnCursor) + 2 * n * 2 * COLT1_REBUILD_PIECE;
    }
    return need;
}

int colt1_rebuild_threads_within(const unsigned char* text, uint64_t len, int threads, uint64_t memory) {
    int n = std::clamp(threads, 1, COLT1_REBUILD_THREADS_MAX);
    while (n > 1 && colt1_plan_memory(text, len, n) > memory) --n;
    return n;
}

int colt1_validate(const unsigned char* text, uint64_t len, Colt1Plan* plan, const char** message) {
    auto reject = [message](const char* m) {
        *message = m;
        return -1;
    };

    ColtHeader h{};
    uint64_t pos = 0;
    bool canonical = false;
    if (colt1_read_header(text, len, &h, &pos, &canonical, message) != 0) return -1;
    const uint64_t rows = h.rows;
    const uint64_t cols = h.cols;
    const int uniform = h.uniform;

    // COUNTS section. Every count but the last takes a digit and a comma, so
    // the table never holds more than (n + 1) / 2 entries for a blob of n.
    GrowArray<uint32_t>& counts = plan->counts;
    bool count_above_cols = false;
    if (uniform == 0) {
        uint64_t n = 0;
        if (parse_length_line(text, len, &pos, "COUNTS", &n) != 0) return reject(MSG_BAD_COUNTS_HEADER);
        if (n > len - pos) return reject(MSG_TRUNCATED_COUNTS);
        if (!counts.reserve(rows < (n + 1) / 2 ? rows : (n + 1) / 2)) return reject(MSG_NO_MEMORY);
        const unsigned char* p = text + pos;
        const unsigned char* end = p + n;
        while (p < end) {
            if (counts.size == rows) return reject(MSG_TOO_MANY_COUNTS);
            if (!is_digit(*p)) return reject(MSG_BAD_COUNTS);
            uint32_t value = 0;
            for (; p < end && is_digit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
            if (!counts.push(value)) return reject(MSG_NO_MEMORY);
            if (value > cols) count_above_cols = true;
            if (p == end) break;
            if (*p != ',') return reject(MSG_BAD_COUNTS);
            ++p;
        }
        if (counts.size != rows) return reject(MSG_COUNTS_MISMATCH);
        pos += n;
    }

    // COL sections. A non-empty blob must hold exactly rows - 1 LF bytes.
    GrowArray<FieldSpan>& blobs = plan->blobs;
    for (uint64_t c = 0; c < cols; ++c) {
        uint64_t n = 0;
        if (parse_length_line(text, len, &pos, "COL", &n) != 0) return reject(MSG_BAD_COL_HEADER);
        if (n > len - pos) return reject(MSG_TRUNCATED_COL);
        if (n != 0 && colt1_scan::count_byte(text + pos, text + pos + n, '\n', rows - 1) != rows - 1)
            return reject(MSG_FIELD_COUNT);
        if (!blobs.push(FieldSpan{text + pos, n})) return reject(MSG_NO_MEMORY);
        pos += n;
    }
    if (pos != len) return reject(MSG_TRAILING);
    if (count_above_cols) return reject(MSG_COUNT_ABOVE_COLS);

    plan->header = h;
    plan->text_end = text + len;
    if (rebuilt_length(*plan, &plan->csv_len) != 0) return reject(MSG_NO_MEMORY);
    return 0;
}

int colt1_rebuild_rows(const Colt1Plan& plan, ColumnCursor* cur, uint64_t r0, uint64_t r1, ByteSink* sink,
                       uint64_t* written) {
    const ColtHeader& h = plan.header;
    const unsigned char* const eol = reinterpret_cast<const unsigned char*>(h.crlf ? "\r\n" : "\n");
    const uint64_t eol_len = h.crlf ? 2 : 1;
    const unsigned char* const text_end = plan.text_end;

    unsigned char* w = sink->buf;
    unsigned char* const wend = sink->buf + sink->cap;
    int status = 0;
    // Hands the filled part of the window to the sink and starts it again.
    auto drain = [&]() {
        if (sink->flush == nullptr) return;
        if (status == 0 && w != sink->buf) status = sink->flush(sink->ctx, sink->buf, static_cast<uint64_t>(w - sink->buf));
        w = sink->buf;
    };
    auto on_field = [&](FieldSpan f, uint64_t c) {
        // Room for the comma, the value and the line end that may follow.
        const uint64_t need = f.len + (c > 0) + eol_len;
        if (static_cast<uint64_t>(wend - w) < need) {
            drain();
            if (sink->cap < need) {
                if (c > 0) *w++ = ',';
                drain();
                if (status == 0) status = sink->flush(sink->ctx, f.ptr, f.len);
                return;
            }
        }
        if (c > 0) *w++ = ',';
        colt1_scan::copy_short(w, f.ptr, f.len, text_end - f.ptr >= 16 && wend - w >= 16);
        w += f.len;
    };
    const uint64_t last = h.final_newline ? h.rows : h.rows - 1;
    auto on_row_end = [&](uint64_t r) {
        if (r == last) return;
        if (static_cast<uint64_t>(wend - w) < eol_len) drain();
        std::memcpy(w, eol, static_cast<size_t>(eol_len));
        w += eol_len;
    };
    if (sink->flush == nullptr) {
        walk_rows(plan, cur, r0, r1, on_field, on_row_end);
        if (written != nullptr) *written = static_cast<uint64_t>(w - sink->buf);
        return 0;
    }
    // Rows in turn, stopping as soon as the sink asks to.
    walk_rows(plan, cur, r0, r1, [&](FieldSpan f, uint64_t c) { if (status == 0) on_field(f, c); }, on_row_end);
    drain();
    return status;
}

int colt1_rebuild(Colt1Plan* plan, ByteSink* sink) {
    if (plan->header.cols == 0) return 0;
    GrowArray<ColumnCursor> cur{64};
    if (!start_cursors(*plan, &cur)) return -1;
    return colt1_rebuild_rows(*plan, cur.data, 0, plan->header.rows, sink, nullptr);
}

int colt1_rebuild_buffer(Colt1Plan* plan, ByteBuffer* out, int threads) {
    // Two bytes of slack: the rebuild keeps room for a line end after every
    // value, also after the last one of a text without a final line end.
    if (bytebuf_reserve(out, plan->csv_len + 2) != 0) return -1;
    ByteSink sink{out->data + out->len, plan->csv_len + 2, nullptr, nullptr};
    if (colt1_rebuild_threaded(plan, &sink, threads) != 0) return -1;
    out->len += plan->csv_len;
    return 0;
}

int colt1_decode(const unsigned char* text, uint64_t len, ByteBuffer* out, const char** message) {
    Colt1Plan plan;
    if (colt1_validate(text, len, &plan, message) != 0) return -1;
    if (colt1_rebuild_buffer(&plan, out, 1) != 0) {
        std::free(out->data); // passed empty: left so again
        *out = ByteBuffer{};
        *message = MSG_NO_MEMORY;
        return -1;
    }
    return 0;
}

int colt1_section_starts(const unsigned char* text, uint64_t len, GrowArray<uint64_t>* starts) {
    const void* lf = len == 0 ? nullptr : std::memchr(text, '\n', static_cast<size_t>(len));
    if (lf == nullptr) return 0;
    if (!starts->push(0)) return -1;
    uint64_t pos = static_cast<uint64_t>(static_cast<const unsigned char*>(lf) - text) + 1;
    // The header's last value is the uniform flag.
    const bool uniform = pos >= 2 && text[pos - 2] == '1';
    for (const char* keyword = uniform ? "COL" : "COUNTS"; pos < len; keyword = "COL") {
        uint64_t at = pos;
        uint64_t n = 0;
        if (parse_length_line(text, len, &pos, keyword, &n) != 0 || n > len - pos) return 0;
        if (!starts->push(at)) return -1;
        pos += n;
    }
    return 0;
}
