// Seeded random tests of the transpose against plain reference versions of
// the split and of the decoder, written byte by byte from the format's rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"
#include "test_support.h"

namespace {

// ---- reference encoder: the split's transition table, one byte at a time ----

struct RefResult {
    // Set when the input must be refused; text is then compared with the tested code's message
    // character by character.
    bool rejected = false;
    std::string text; // COLT1 text, or the rejection message
};

// Splits the input into rows of raw fields, quotes included, then writes them column by column.
// For "a,b\nc\n" the result is "COLT1 2 2 0 1 0\nCOUNTS 3\n2,1COL 3\na\ncCOL 2\nb\n": the byte
// counts delimit the blobs, so no newline follows them.
RefResult reference_encode(const std::string& in) {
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
            // A quote opens a quoted section only as the first byte of a field. In ab"c it is
            // data, and after a closed section, as in "q"tail, a later quote is data too because k
            // has moved past field_start.
            if (b == '"' && k == field_start) {
                quoted = true;
                ++k;
            } else if (b == ',') {
                row.push_back(in.substr(field_start, k - field_start));
                field_start = ++k;
            } else if (b == '\n') {
                size_t fe = k;
                // A CR directly before the LF belongs to the row ending, not to the field; any
                // other CR stays data. The first test also keeps in[k - 1] in range when the input
                // starts with an LF.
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
            // A quote as the last byte closes the field at the end of input. Handling it first
            // keeps in[k + 1] below inside the string.
            k = n;
        } else if (in[k + 1] == '"') {
            // A doubled quote is an escaped one, so both bytes are skipped and the section stays
            // open. In """" the first quote opens, the middle two are the pair and the last one
            // closes.
            k += 2;
        } else {
            ++k;
            quoted = false;
        }
    }
    bool final_newline = true;
    // Anything after the last row ending forms a final row without a newline. The row test covers
    // "a,": field_start equals n there, yet an empty second field is still due.
    if (field_start < n || !row.empty()) {
        row.push_back(in.substr(field_start));
        rows.push_back(row);
        final_newline = false;
    }
    // Mixed endings are reported before a newline inside a field, so an input with both faults
    // gets this message. LFs inside quotes were never counted as row endings.
    if (crlf_rows && lf_rows) return {true, MSG_MIXED_ENDINGS};
    // The column blobs separate values with LF, so a field that contains one could not be told
    // from two values.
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
        for (size_t r = 0; r < rows.size(); ++r) counts += (r ? "," : "") + std::to_string(rows[r].size());
        t += "COUNTS " + std::to_string(counts.size()) + "\n" + counts;
    }
    for (size_t c = 0; c < cols; ++c) {
        std::string blob;
        // A row too short for this column adds an empty line, which keeps line r of each blob
        // matched to row r. Only COUNTS tells such a gap from a field that is really empty.
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r) blob += '\n';
            if (c < rows[r].size()) blob += rows[r][c];
        }
        t += "COL " + std::to_string(blob.size()) + "\n" + blob;
    }
    return {false, t};
}

// ---- reference decoder: a rows x cols table, checks in the listed order ----

bool ref_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Parses "<kw> <number>\n" at pos and moves pos past the LF on success only. The number may have
// leading whitespace and a sign but nothing after its digits, so "COL 5\r" fails. Returns 0 or -1
// and leaves the choice of message to the caller.
int ref_length_line(const std::string& t, size_t& pos, const std::string& kw, uint64_t& value) {
    if (pos >= t.size()) return -1;
    size_t lf = t.find('\n', pos);
    if (lf == std::string::npos) return -1;
    std::string line = t.substr(pos, lf - pos);
    if (line.size() < kw.size() + 2 || line.compare(0, kw.size(), kw) != 0 || line[kw.size()] != ' ') return -1;
    std::string num = line.substr(kw.size() + 1);
    if (num.size() > 31) return -1;
    size_t i = 0;
    while (i < num.size() && ref_space(num[i])) ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    if (i == num.size() || !isdigit(static_cast<unsigned char>(num[i]))) return -1;
    unsigned long long v = 0;
    for (; i < num.size() && isdigit(static_cast<unsigned char>(num[i])); ++i) {
        v = v * 10 + static_cast<unsigned>(num[i] - '0');
        // Pins an overflowing value just above the 32-bit range, so that further digits cannot
        // overflow v; it is cut to 4294967295 after the loop.
        if (v > 4294967295ull) v = 4294967296ull;
    }
    if (i != num.size()) return -1;
    if (v > 4294967295ull) v = 4294967295ull;
    // A minus sign wraps modulo 2^32 instead of failing: "-1" gives 4294967295, which the caller's
    // check against the remaining text then normally refuses.
    if (neg) v = static_cast<uint32_t>(0u - static_cast<uint32_t>(v));
    value = v;
    pos = lf + 1;
    return 0;
}

// Decodes by building the whole table of cells in memory. The order of the checks matters, since a
// text with several faults must yield the same message as the tested decoder. When *too_big is
// set, the returned result is no verdict and must be ignored.
RefResult reference_decode(const std::string& t, bool* too_big) {
    *too_big = false;
    size_t lf = t.find('\n');
    if (lf == std::string::npos) return {true, "COLT1: truncated header"};
    if (lf > 127) return {true, "COLT1: header line too long"};
    std::string line = t.substr(0, lf);
    // Parsing stops at a NUL byte, as it would for a C string; without one, find gives npos and
    // the line stays whole.
    line = line.substr(0, line.find('\0'));
    long long v[5];
    int got = 0;
    if (line.compare(0, 5, "COLT1") == 0) {
        size_t i = 5;
        // Reads five signed numbers, each after optional whitespace, and ignores whatever follows
        // the fifth. No space is required after the magic, so "COLT11 3 0 0 1" reads as 1 row and
        // 3 columns.
        for (; got < 5; ++got) {
            while (i < line.size() && ref_space(line[i])) ++i;
            bool neg = false;
            if (i < line.size() && (line[i] == '+' || line[i] == '-')) neg = line[i++] == '-';
            if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i]))) break;
            long long x = 0;
            for (; i < line.size() && isdigit(static_cast<unsigned char>(line[i])); ++i)
                x = std::min(x * 10 + (line[i] - '0'), 1ll << 40);
            x = neg ? -x : x;
            // Clamps to the 32-bit signed range. With both counts below 2^31, the product of rows
            // and columns computed later cannot overflow 64 bits.
            v[got] = std::max(std::min(x, 2147483647ll), -2147483648ll);
        }
    }
    if (got < 5 || v[0] < 0 || v[1] < 0) return {true, "COLT1: bad magic/header"};
    for (int i = 2; i < 5; ++i)
        if (v[i] != 0 && v[i] != 1) return {true, "COLT1: bad magic/header"};
    uint64_t rows = static_cast<uint64_t>(v[0]), cols = static_cast<uint64_t>(v[1]);
    if ((rows == 0) != (cols == 0)) return {true, "COLT1: row/column counts inconsistent"};
    if (rows * cols > 1000000 || rows > 1000000) {
        *too_big = true;
        // Dense cells for such a header would take too much memory, so no decoding is attempted
        // and the caller skips the text.
        return {};
    }
    size_t pos = lf + 1;
    // With the uniform flag set, each row has all the columns; otherwise the COUNTS blob
    // overwrites these entries one by one.
    std::vector<uint64_t> counts(rows, cols);
    if (v[4] == 0) {
        uint64_t n;
        if (ref_length_line(t, pos, "COUNTS", n) != 0) return {true, "COLT1: bad COUNTS header"};
        if (pos + n > t.size()) return {true, "COLT1: truncated COUNTS blob"};
        size_t p = pos, end = pos + n;
        uint64_t j = 0;
        // Each pass reads one number and the comma after it. A trailing comma is accepted: "2,1,"
        // for two rows ends the loop with j = 2. A surplus number is reported before its
        // characters are looked at, so "2,1,x" gives too many counts, not a bad blob.
        while (p < end) {
            if (j == rows) return {true, "COLT1: too many counts"};
            if (!isdigit(static_cast<unsigned char>(t[p]))) return {true, "COLT1: bad COUNTS blob"};
            uint32_t x = 0;
            // The arithmetic wraps at 32 bits, so 4294967297 reads as 1.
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
        // A zero length means that the column is empty in every row, whatever the row count, and
        // the cells already start out empty. Splitting the blob would give a single value and fail
        // the count check when there are more rows.
        if (n == 0) continue;
        std::vector<std::string> values;
        size_t s = 0;
        for (;;) {
            size_t e = blob.find('\n', s);
            // A blob with m LFs gives m + 1 values, so a trailing LF stands for an empty last
            // value: "b\n" is "b" and "".
            values.push_back(blob.substr(s, e == std::string::npos ? std::string::npos : e - s));
            if (e == std::string::npos) break;
            s = e + 1;
        }
        if (values.size() != rows) return {true, "COLT1: column field count mismatch"};
        cells[c] = values;
    }
    if (pos != t.size()) return {true, "COLT1: trailing data after last column"};
    // Checked only after all columns have been read, so a fault in a column or trailing data is
    // reported first. It also keeps cells[c][r] below within the table.
    for (uint64_t k : counts)
        if (k > cols) return {true, "COLT1: row field count exceeds column count"};
    std::string out;
    if (cols == 0) return {false, out};
    std::string eol = v[2] ? "\r\n" : "\n";
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < counts[r]; ++c) out += (c ? "," : "") + cells[c][r];
        out += eol;
    }
    // Each row was written with its ending, so a table without a final newline drops the last one,
    // two bytes for CR LF.
    if (v[3] == 0 && out.size() >= eol.size()) out.resize(out.size() - eol.size());
    return {false, out};
}

// ---- generators ----

std::string random_csv(std::mt19937_64& rng) {
    // Commas, quotes and LFs are listed twice to come up more often, so that short strings still
    // have structure. The NUL byte catches code that relies on a terminator instead of the length.
    static const char ALPHABET[] = {',', ',', '"', '"', '\n', '\n', '\r', 'a', 'b', '\0', ' ', 'x'};
    std::uniform_int_distribution<int> length(0, 60);
    std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 1);
    std::string s(static_cast<size_t>(length(rng)), ' ');
    for (char& c : s) c = ALPHABET[pick(rng)];
    // Often make the endings consistent, so that many inputs are accepted.
    int mode = static_cast<int>(rng() % 3);
    // Mode 1 drops the CRs and turns each LF into CR LF, mode 2 only drops the CRs, and mode 0
    // leaves the mixture, which supplies most of the mixed-ending rejections.
    if (mode == 1) {
        std::string t;
        for (char c : s) {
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

// A table-like CSV of up to about `max_rows` rows: mostly regular rows of
// plain and quoted fields (commas, escaped quotes, CRs inside), with now and
// then a ragged row, a quote inside an unquoted field, a quoted LF, an
// unclosed quote or a row with the other line ending. Long enough to cross
// many 64-byte blocks and, at the larger sizes, the encoder's 8 KiB chunks.
std::string random_table(std::mt19937_64& rng, int max_rows, int* odd_quotes) {
    // A lone CR as the last field of a row merges with a following LF, so a table with LF endings
    // can become mixed even when the mixed flag is off.
    static const char* WORDS[] = {"", "a", "42", "-7.5", "Oslo", "x y", "2026-01-01T00:00:00Z", "\r", "\t"};
    static const char* QUOTED[] = {"\"\"", "\"a,b\"", "\"say \"\"hi\"\"\"", "\",\"", "\"\"\"\"", "\"a\rb\"", "\"x\"\"\""};
    const int fields = 1 + static_cast<int>(rng() % 12);
    const int rows = static_cast<int>(rng() % static_cast<uint64_t>(max_rows + 1));
    const bool crlf = rng() % 3 == 0;
    const bool quoted_lf = rng() % 8 == 0; // some tables are rejected for one of these
    const bool mixed = rng() % 8 == 0;
    const bool data_quotes = rng() % 3 == 0; // the rest keep the block classifier to the end
    std::string s;
    for (int r = 0; r < rows; ++r) {
        int k = fields;
        // About one row in twenty draws its own length from 1 to 14, which makes most longer
        // tables ragged and brings in COUNTS.
        if (rng() % 20 == 0) k = 1 + static_cast<int>(rng() % 14);
        for (int c = 0; c < k; ++c) {
            if (c > 0) s += ',';
            switch (rng() % 40) {
            case 0:
                if (!data_quotes || rng() % 4 != 0) break;
                s += "ab\"c"; // a quote that is data
                ++*odd_quotes;
                break;
            case 1: s += quoted_lf && rng() % 4 == 0 ? "\"line\nbreak\"" : "\"q\"tail"; break;
            // Rare, about one field in 1200, because an unclosed quote swallows all text up to the
            // next quote or the end and usually gets the table rejected.
            case 2:
                if (rng() % 30 == 0) s += "\"unclosed";
                break;
            // The moduli 7 and 9 are the lengths of QUOTED and WORDS and must change with them.
            default: s += rng() % 3 == 0 ? QUOTED[rng() % 7] : WORDS[rng() % 9]; break;
            }
        }
        bool other = mixed && rng() % 10 == 0;
        if (r + 1 < rows || rng() % 2 == 0) s += (crlf != other) ? "\r\n" : "\n";
    }
    return s;
}

// Copies the bytes without the terminator a std::string keeps, so that a sanitizer can see a read
// past the last byte.
std::vector<unsigned char> exact_copy(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Short strings dense in special bytes, where rejections are common. An accepted input must match
// the reference text, decode back to the same bytes and pass colt1_roundtrip as well. The seed is
// fixed, so a failure repeats with the same standard library.
TEST(Colt1Random, EncoderMatchesReferenceAndRoundTrips) {
    std::mt19937_64 rng(20261222);
    int accepted = 0, mixed = 0, newline = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string csv = random_csv(rng);
        // The extra byte keeps the size above zero for an empty string, for which malloc could
        // return null.
        unsigned char* in = static_cast<unsigned char*>(std::malloc(csv.size() + 1));
        std::memcpy(in, csv.data(), csv.size());
        RefResult ref = reference_encode(csv);
        ByteBuffer out{};
        const char* message = nullptr;
        int rc = colt1_encode(in, csv.size(), &out, &message);
        ASSERT_EQ(rc, ref.rejected ? -1 : 0) << show(csv);
        if (ref.rejected) {
            ASSERT_STREQ(message, ref.text.c_str()) << show(csv);
            ASSERT_EQ(out.len, 0u);
            (std::strcmp(message, MSG_MIXED_ENDINGS) == 0 ? mixed : newline)++;
        } else {
            ASSERT_EQ(show(str(out)), show(ref.text)) << show(csv);
            ByteBuffer back{};
            ASSERT_EQ(colt1_decode(out.data, out.len, &back, &message), 0) << show(csv) << ": " << message;
            ASSERT_EQ(show(str(back)), show(csv));
            std::free(back.data);
            ASSERT_EQ(colt1_roundtrip(in, csv.size(), &message), 0);
            ++accepted;
        }
        std::free(out.data);
        std::free(in);
    }
    // The generator must exercise all three outcomes in earnest.
    EXPECT_GT(accepted, 10000);
    // Each kind of rejection has its own floor, so a change to random_csv cannot quietly stop
    // producing one of them.
    EXPECT_GT(mixed, 1000);
    EXPECT_GT(newline, 1000);
}

// Every field scan (byte-wise, and each classifier this build and processor
// run) gives the reference encoder's text or message on table-like inputs
// of many blocks and chunks.
TEST(Colt1Random, EveryFieldScanAgreesWithReference) {
    std::mt19937_64 rng(5150);
    struct Scan {
        const char* name;
        CsvClassifyFn fn;
    };
    // A null classifier selects the byte-wise scan; the others are asked for by level. All must
    // reproduce the same reference result, so a failure names the scan at fault.
    const Scan scans[] = {{"byte-wise", nullptr},
                          {"best", csv_classifier(0)},
                          {"sse2", csv_classifier(1)},
                          {"plain", csv_classifier(2)}};
    int accepted = 0, rejected = 0, odd_quotes = 0;
    for (int i = 0; i < 3000; ++i) {
        // One table in fifty may have up to 2000 rows and span several chunks; the others stay at
        // 60 rows or fewer to keep the run short.
        std::string csv = random_table(rng, i % 50 == 0 ? 2000 : 60, &odd_quotes);
        std::vector<unsigned char> in = exact_copy(csv);
        in.shrink_to_fit();
        RefResult ref = reference_encode(csv);
        (ref.rejected ? rejected : accepted)++;
        for (const Scan& scan : scans) {
            ByteBuffer out{};
            const char* message = nullptr;
            int rc = colt1_encode_with(in.data(), in.size(), EncodeOptions{.classify = scan.fn}, &out, &message);
            ASSERT_EQ(rc, ref.rejected ? -1 : 0) << scan.name << ": " << show(csv);
            if (rc != 0)
                ASSERT_STREQ(message, ref.text.c_str()) << scan.name << ": " << show(csv);
            else
                ASSERT_EQ(str(out), ref.text) << scan.name << ": " << show(csv);
            std::free(out.data);
        }
    }
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(rejected, 300);
    EXPECT_GT(odd_quotes, 200);
}

// Each of a few awkward spots placed at every offset across two block
// borders and a chunk border: the classifiers must agree with the byte-wise
// scan wherever the block edges fall.
TEST(Colt1Random, ClassifiersAgreeAtEveryOffset) {
    const char* const spots[] = {
        "ab\"c,d\n",           // a quote that is data
        "\"x,\"\"y\",z\n",      // a quoted field with an escaped quote
        "\"\",\"\"\"\"\n",        // empty quoted fields
        "a\r\nb\r\n",          // CR LF endings
        "\"p\"q\"r,s\"\n",      // a quote after a closed section
        "1,2,3,4\n",           // a longer row
        "\"lf\nin\"\n",          // an LF inside quotes
        "\"open,\n",           // a quote never closed
    };
    ByteBuffer want{}, got{};
    for (const char* spot : spots) {
        for (uint64_t pad = 0; pad < 200; ++pad) {
            // The spot starts at offset at + pad + 1, so the two bases cover 1 to 200 and 8093 to
            // 8292, the latter passing the chunk border at 8192.
            for (uint64_t at : {uint64_t{0}, uint64_t{8192 - 100}}) {
                std::string csv;
                while (csv.size() + 6 <= at + pad) csv += "q,w,e\n";
                // Fills the last few bytes exactly: for a target of 8 there is one "q,w,e\n" row
                // and then "vv". The rows after the spot reveal a quote state carried wrongly out
                // of it.
                csv += std::string(at + pad - csv.size(), 'v') + "\n" + spot + "k,l\nm,n";
                const char* m1 = nullptr;
                const char* m2 = nullptr;
                // The byte-wise result is computed once per text and serves as the expectation for
                // all three levels.
                int r1 = colt1_encode_with(bytes(csv), csv.size(), EncodeOptions{.classify = nullptr}, &want, &m1);
                for (int level = 0; level <= 2; ++level) {
                    const EncodeOptions opts{.classify = csv_classifier(level)};
                    int r2 = colt1_encode_with(bytes(csv), csv.size(), opts, &got, &m2);
                    ASSERT_EQ(r1, r2) << level << ": " << show(csv);
                    if (r1 == 0)
                        ASSERT_EQ(str(got), str(want)) << level << ": " << show(csv);
                    else
                        ASSERT_STREQ(m1, m2);
                    std::free(got.data);
                    // The encoder appends to the buffer it is given, so each level needs an empty
                    // one, and the freed pointer must not be used again.
                    got = ByteBuffer{};
                }
                std::free(want.data);
                want = ByteBuffer{};
            }
        }
    }
}

// Valid texts with bytes flipped, inserted, deleted and cut: every result
// is a "COLT1: " rejection with an untouched buffer, or a decode, and both
// agree with the reference decoder.
TEST(Colt1Random, DecoderMutationsAgreeWithReference) {
    std::mt19937_64 rng(7);
    // Digits, signs and spaces aim at the header and length lines, and LF and comma at the
    // separators. The array has no terminator, so sizeof is the number of choices.
    static const char NOISE[] = {'\n', ',', '0', '1', '9', ' ', '-', '+', 'C', 'O', 'L', 'x', '\r', '\t'};
    int rejected = 0, decoded = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string csv = random_csv(rng);
        ByteBuffer enc{};
        const char* message = nullptr;
        // Only accepted inputs give a text to damage, so rejected ones are skipped and the loop
        // yields fewer than 40000 trials.
        if (colt1_encode(bytes(csv), csv.size(), &enc, &message) != 0) continue;
        std::string text = str(enc);
        std::free(enc.data);
        int edits = 1 + static_cast<int>(rng() % 3);
        // One to three edits, each applied to the result of the one before. The loop ends once the
        // text is empty, since taking a remainder by a size of 0 is undefined.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 4) {
            case 0: text[at] = NOISE[rng() % sizeof NOISE]; break;
            case 1: text.insert(at, 1, NOISE[rng() % sizeof NOISE]); break;
            case 2: text.erase(at, 1); break;
            default: text.resize(at); break;
            }
        }
        bool too_big = false;
        // The reference runs first because it decides whether the text can be compared at all;
        // oversized headers are left out before the decoder is called.
        RefResult ref = reference_decode(text, &too_big);
        std::vector<unsigned char> copy = exact_copy(text);
        copy.shrink_to_fit();
        ByteBuffer out{};
        message = nullptr;
        if (too_big) continue;
        int rc = colt1_decode(copy.data(), copy.size(), &out, &message);
        ASSERT_EQ(rc, ref.rejected ? -1 : 0) << show(text) << " -> " << (message ? message : "");
        if (rc != 0) {
            ASSERT_STREQ(message, ref.text.c_str()) << show(text);
            ASSERT_EQ(std::strncmp(message, "COLT1: ", 7), 0);
            ASSERT_EQ(out.data, nullptr);
            ASSERT_EQ(out.len, 0u);
            ++rejected;
        } else {
            ASSERT_EQ(show(str(out)), show(ref.text)) << show(text);
            ++decoded;
        }
        std::free(out.data);
    }
    EXPECT_GT(rejected, 5000);
    // Some damage still leaves a valid text, such as one letter in a cell replaced by another,
    // which changes no length. This floor makes sure that such decodes are compared too, not only
    // rejections.
    EXPECT_GT(decoded, 500);
}

} // namespace
