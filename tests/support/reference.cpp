// Plain reference versions of the split and of the decoder, written byte by
// byte from the format's rules, and a generator of short random CSV.
#include "reference.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "colt1/colt1.h"

// ---- reference encoder: the split's transition table, one byte at a time ----

RefResult reference_encode(const std::string& in) {
    // Returned early because the code below would leave final_newline true and write 1 in the
    // fourth header field, where empty input has 0.
    if (in.empty()) return {false, "COLT1 0 0 0 0 1\n"};
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    size_t k = 0, field_start = 0;
    bool quoted = false;
    bool crlf_rows = false, lf_rows = false;
    const size_t n = in.size();
    while (k < n) {
        char b = in[k];
        if (!quoted) {
            // A quote opens quoting only as the first byte of a field. In ab"c it is plain data,
            // and so is any quote after the closing one.
            if (b == '"' && k == field_start) {
                quoted = true;
                ++k;
            } else if (b == ',') {
                row.push_back(in.substr(field_start, k - field_start));
                field_start = ++k;
            } else if (b == '\n') {
                size_t fe = k;
                // The test on field_start comes first: it keeps k - 1 in range at the start of the
                // input and makes sure the '\r' belongs to this field. That '\r' is part of the
                // row ending and is cut from the field.
                if (field_start < k && in[k - 1] == '\r') {
                    crlf_rows = true;
                    --fe;
                } else {
                    lf_rows = true;
                }
                row.push_back(in.substr(field_start, fe - field_start));
                rows.push_back(row);
                row.clear();
                field_start = ++k;
            } else {
                ++k;
            }
        } else if (b != '"') {
            ++k;
        } else if (k + 1 == n) {
            // A quote as the last byte ends the scan, and the open field is picked up after the
            // loop.
            k = n;
        } else if (in[k + 1] == '"') {
            k += 2;
        } else {
            ++k;
            quoted = false;
        }
    }
    bool final_newline = true;
    // Input that stops without a newline still owes a row. For "a," field_start equals n, but row
    // holds "a", so an empty second field is added; after "a\n" both tests fail.
    if (field_start < n || !row.empty()) {
        row.push_back(in.substr(field_start));
        rows.push_back(row);
        final_newline = false;
    }
    // Mixed endings are reported before a newline inside a field, so input with both faults gets
    // this message. A last row without a newline sets neither flag.
    if (crlf_rows && lf_rows) return {true, MSG_MIXED_ENDINGS};
    // Only a quoted field can hold a newline, and it would be mistaken for the separator between
    // values in a column blob.
    for (const auto& r : rows)
        for (const auto& f : r)
            if (f.find('\n') != std::string::npos) return {true, MSG_RAW_NEWLINE};
    size_t cols = 0;
    bool uniform = true;
    for (const auto& r : rows) {
        cols = std::max(cols, r.size());
        if (r.size() != rows[0].size()) uniform = false;
    }
    std::string t = "COLT1 " + std::to_string(rows.size()) + " " + std::to_string(cols) + " " +
                    (crlf_rows ? "1" : "0") + " " + (final_newline ? "1" : "0") + " " + (uniform ? "1" : "0") + "\n";
    if (!uniform) {
        std::string counts;
        // Rows of 2 and 1 fields give "2,1", announced as COUNTS 3. The blob has no newline after
        // it, so the next COL follows directly.
        for (size_t r = 0; r < rows.size(); ++r) counts += (r ? "," : "") + std::to_string(rows[r].size());
        t += "COUNTS " + std::to_string(counts.size()) + "\n" + counts;
    }
    for (size_t c = 0; c < cols; ++c) {
        std::string blob;
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r) blob += '\n';
            // A short row adds an empty value, so each blob has one newline fewer than there are
            // rows. For "a,b\nc\n" the second column is "b\n", 2 bytes.
            if (c < rows[r].size()) blob += rows[r][c];
        }
        t += "COL " + std::to_string(blob.size()) + "\n" + blob;
    }
    return {false, t};
}

// ---- reference decoder: a rows x cols table, checks in the listed order ----

namespace {

bool ref_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Reads a keyword, one space and a number up to the newline. On success pos moves to the first
// blob byte; on failure pos and value stay untouched.
int ref_length_line(const std::string& t, size_t& pos, const std::string& kw, uint64_t& value) {
    if (pos >= t.size()) return -1;
    size_t lf = t.find('\n', pos);
    if (lf == std::string::npos) return -1;
    std::string line = t.substr(pos, lf - pos);
    if (line.size() < kw.size() + 2 || line.compare(0, kw.size(), kw) != 0 || line[kw.size()] != ' ') return -1;
    std::string num = line.substr(kw.size() + 1);
    // The limit counts leading whitespace, sign and zeros, not just significant digits.
    if (num.size() > 31) return -1;
    size_t i = 0;
    while (i < num.size() && ref_space(num[i])) ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    if (i == num.size() || !isdigit(static_cast<unsigned char>(num[i]))) return -1;
    unsigned long long v = 0;
    for (; i < num.size() && isdigit(static_cast<unsigned char>(num[i])); ++i) {
        v = v * 10 + static_cast<unsigned>(num[i] - '0');
        // Holding v just above the 32-bit maximum keeps long digit strings from overflowing while
        // still marking them as too large.
        if (v > 4294967295ull) v = 4294967296ull;
    }
    if (i != num.size()) return -1;
    if (v > 4294967295ull) v = 4294967295ull;
    // A minus sign wraps modulo 2^32 after the clamp, so "-5" becomes 4294967291, which normally
    // fails the caller's truncation check.
    if (neg) v = static_cast<uint32_t>(0u - static_cast<uint32_t>(v));
    value = v;
    pos = lf + 1;
    return 0;
}

} // namespace

// The order of the checks decides which message a text with several faults gets. When too_big is
// set, the result is only a default value and carries no verdict.
RefResult reference_decode(const std::string& t, bool* too_big) {
    *too_big = false;
    size_t lf = t.find('\n');
    if (lf == std::string::npos) return {true, "COLT1: truncated header"};
    if (lf > 127) return {true, "COLT1: header line too long"};
    std::string line = t.substr(0, lf);
    // The header ends at its first NUL byte; whatever follows on that line is ignored.
    line = line.substr(0, line.find('\0'));
    long long v[5];
    int got = 0;
    if (line.compare(0, 5, "COLT1") == 0) {
        size_t i = 5;
        // Whitespace before a number is optional and text after the fifth is not looked at. A
        // missing number leaves got below 5, which is tested before v is read.
        for (; got < 5; ++got) {
            while (i < line.size() && ref_space(line[i])) ++i;
            bool neg = false;
            if (i < line.size() && (line[i] == '+' || line[i] == '-')) neg = line[i++] == '-';
            if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i]))) break;
            long long x = 0;
            for (; i < line.size() && isdigit(static_cast<unsigned char>(line[i])); ++i)
                x = std::min(x * 10 + (line[i] - '0'), 1ll << 40);
            x = neg ? -x : x;
            // The cap in the loop prevents overflow, and this clamp brings the value into 32-bit
            // signed range: 99999999999 reads as 2147483647.
            v[got] = std::max(std::min(x, 2147483647ll), -2147483648ll);
        }
    }
    if (got < 5 || v[0] < 0 || v[1] < 0) return {true, "COLT1: bad magic/header"};
    for (int i = 2; i < 5; ++i)
        if (v[i] != 0 && v[i] != 1) return {true, "COLT1: bad magic/header"};
    uint64_t rows = static_cast<uint64_t>(v[0]), cols = static_cast<uint64_t>(v[1]);
    if ((rows == 0) != (cols == 0)) return {true, "COLT1: row/column counts inconsistent"};
    // Both factors are below 2^31, so the product fits in 64 bits. The test must precede the
    // allocations sized by rows and cols.
    if (rows * cols > 1000000 || rows > 1000000) {
        *too_big = true;
        return {};
    }
    size_t pos = lf + 1;
    // Without a COUNTS section every row has the full number of columns.
    std::vector<uint64_t> counts(rows, cols);
    if (v[4] == 0) {
        uint64_t n;
        if (ref_length_line(t, pos, "COUNTS", n) != 0) return {true, "COLT1: bad COUNTS header"};
        if (pos + n > t.size()) return {true, "COLT1: truncated COUNTS blob"};
        size_t p = pos, end = pos + n;
        uint64_t j = 0;
        while (p < end) {
            // Checked before each store, so counts[j] stays within its rows entries.
            if (j == rows) return {true, "COLT1: too many counts"};
            if (!isdigit(static_cast<unsigned char>(t[p]))) return {true, "COLT1: bad COUNTS blob"};
            uint32_t x = 0;
            for (; p < end && isdigit(static_cast<unsigned char>(t[p])); ++p) x = x * 10u + static_cast<uint32_t>(t[p] - '0');
            counts[j++] = x;
            if (p == end) break;
            if (t[p] != ',') return {true, "COLT1: bad COUNTS blob"};
            ++p;
        }
        if (j != rows) return {true, "COLT1: counts length mismatch"};
        pos = end;
    }
    std::vector<std::vector<std::string>> cells(cols, std::vector<std::string>(rows));
    for (uint64_t c = 0; c < cols; ++c) {
        uint64_t n;
        if (ref_length_line(t, pos, "COL", n) != 0) return {true, "COLT1: bad COL header"};
        if (pos + n > t.size()) return {true, "COLT1: truncated COL blob"};
        std::string blob = t.substr(pos, n);
        pos += n;
        // An empty blob leaves the column's preset empty strings in place and skips the value
        // count check.
        if (n == 0) continue;
        std::vector<std::string> values;
        size_t s = 0;
        for (;;) {
            size_t e = blob.find('\n', s);
            values.push_back(blob.substr(s, e == std::string::npos ? std::string::npos : e - s));
            // The piece after the last newline is kept even when empty, so "b\n" yields two
            // values, "b" and "".
            if (e == std::string::npos) break;
            s = e + 1;
        }
        if (values.size() != rows) return {true, "COLT1: column field count mismatch"};
        cells[c] = values;
    }
    if (pos != t.size()) return {true, "COLT1: trailing data after last column"};
    // This bound keeps cells[c] in range when the rows are joined below.
    for (uint64_t k : counts)
        if (k > cols) return {true, "COLT1: row field count exceeds column count"};
    std::string out;
    if (cols == 0) return {false, out};
    std::string eol = v[2] ? "\r\n" : "\n";
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < counts[r]; ++c) out += (c ? "," : "") + cells[c][r];
        out += eol;
    }
    // Drops the whole last ending, two bytes for CRLF, so "a\nb\n" becomes "a\nb".
    if (v[3] == 0 && out.size() >= eol.size()) out.resize(out.size() - eol.size());
    return {false, out};
}

// ---- generators ----

std::string random_csv(std::mt19937_64& rng) {
    // Doubled entries make commas, quotes and newlines twice as likely as the other bytes.
    static const char ALPHABET[] = {',', ',', '"', '"', '\n', '\n', '\r', 'a', 'b', '\0', ' ', 'x'};
    std::uniform_int_distribution<int> length(0, 60);
    std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 1);
    std::string s(static_cast<size_t>(length(rng)), ' ');
    // Length, bytes and mode are drawn from rng in this order; changing it changes the inputs a
    // given seed produces.
    for (char& c : s) c = ALPHABET[pick(rng)];
    // Often make the endings consistent, so that many inputs are accepted.
    int mode = static_cast<int>(rng() % 3);
    // Mode 1 turns every newline into CRLF, quoted ones too, and can grow the text to 120 bytes.
    // Mode 2 leaves only LF, and mode 0 keeps the random mix.
    if (mode == 1) {
        std::string t;
        for (char c : s) {
            // Existing '\r' bytes go first, so that none is left in front of an added "\r\n".
            if (c == '\r') continue;
            if (c == '\n') t += "\r\n";
            else t += c;
        }
        s = t;
    } else if (mode == 2) {
        s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    }
    return s;
}
