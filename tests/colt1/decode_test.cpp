/*
 * Tests the COLT1 decoder from its two line readers up to whole texts. Tables pin down what the
 * header reader and the length-line reader accept, and where each stops. Whole texts come from
 * case files, from the encoder's own cases run backwards, and from random CSV that is encoded and
 * then damaged, with a reference decoder giving the expected answer. Decoding returns 0 with a
 * buffer the test frees, or -1 with a message and an empty buffer. Headers announcing huge tables
 * run in a child process with little address space.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "colt1/colt1.h"
#include "reference.h"
#include "test_support.h"

namespace {

// The copy is freed before the caller sees the result, so neither the decoded text nor the message
// may point into the input. The caller frees out->data. Empty text still gets a one-byte block,
// because malloc(0) may return null and memcpy must not be given a null pointer.
int decode_exact(const std::string& text, ByteBuffer* out, const char** message) {
    // An exactly sized copy, so that the sanitizers see any read past the end.
    unsigned char* copy = static_cast<unsigned char*>(std::malloc(text.size() + (text.empty() ? 1 : 0)));
    std::memcpy(copy, text.data(), text.size());
    int rc = colt1_decode(copy, text.size(), out, message);
    std::free(copy);
    return rc;
}

// The one reader of header lines: the decoder's values and messages, and
// whether the line is exactly as the encoder writes it.
TEST(Colt1Decode, HeaderLine) {
    // Numbers are read leniently: a tab, a plus sign or repeated spaces are accepted but make the
    // line non-canonical, and 99999999999 is capped at 2147483647. The too-long case has 15
    // characters and 113 spaces, which puts its newline at offset 128.
    const struct Case {
        std::string text;
        const char* message; // null: read
        // end is the offset just past the newline: "COLT1 3 2 0 1 1\n" is 16 bytes long, so the
        // "COL 5" behind it starts at 16. Rejected rows leave these fields at 0, and they are not
        // compared.
        uint64_t rows, cols, end;
        bool canonical;
    } cases[] = {
        {"COLT1 3 2 0 1 1\nCOL 5", nullptr, 3, 2, 16, true},
        {"COLT1 0 0 1 0 0\n", nullptr, 0, 0, 16, true},
        {"COLT1\t+1  1 0 1 1 anything\r\n", nullptr, 1, 1, 28, false},
        {"COLT11 1 0 1 1\n", nullptr, 1, 1, 15, false},
        {"COLT1 01 1 0 1 1\n", nullptr, 1, 1, 17, true},
        {"COLT1 1 1 0 1 1 \n", nullptr, 1, 1, 17, false},
        {"COLT1 99999999999 1 0 1 1\n", nullptr, 2147483647, 1, 26, false},
        {"", "COLT1: truncated header", 0, 0, 0, false},
        {"COLT1 1 1 0 1 1", "COLT1: truncated header", 0, 0, 0, false},
        {"COLT1 1 1 0 1 1" + std::string(113, ' ') + "\n", "COLT1: header line too long", 0, 0, 0, false},
        {"COLT1 1 1 2 1 1\n", "COLT1: bad magic/header", 0, 0, 0, false},
        {"COLT1 -1 1 0 1 1\n", "COLT1: bad magic/header", 0, 0, 0, false},
        {"colt1 1 1 0 1 1\n", "COLT1: bad magic/header", 0, 0, 0, false},
        {"COLT1 2 0 0 1 1\n", "COLT1: row/column counts inconsistent", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        ColtHeader h{};
        uint64_t end = 0;
        bool canonical = true;
        const char* message = nullptr;
        const int rc = colt1_read_header(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), &h,
                                         &end, &canonical, &message);
        if (c.message != nullptr) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_STREQ(message, c.message) << c.text;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.text << ": " << message;
        EXPECT_EQ(h.rows, c.rows) << c.text;
        EXPECT_EQ(h.cols, c.cols) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        EXPECT_EQ(canonical, c.canonical) << c.text;
    }
}

TEST(Colt1Decode, CaseTable) {
    auto cases = load_case_table("decode_cases.txt");
    // Without this an empty table would pass with nothing checked.
    ASSERT_FALSE(cases.empty());
    for (const TableCase& c : cases) {
        ByteBuffer out{};
        const char* message = nullptr;
        int rc = decode_exact(c.input, &out, &message);
        if (c.rejected) {
            EXPECT_EQ(rc, -1) << "line " << c.line;
            EXPECT_STREQ(message ? message : "", c.expected.c_str()) << "line " << c.line;
            // A rejection must hand back no allocation, which also makes the free below a no-op in
            // that case.
            EXPECT_EQ(out.data, nullptr) << "line " << c.line;
            EXPECT_EQ(out.len, 0u) << "line " << c.line;
        } else {
            EXPECT_EQ(rc, 0) << "line " << c.line << ": " << (message ? message : "");
            EXPECT_EQ(show(str(out)), show(c.expected)) << "line " << c.line;
        }
        std::free(out.data);
    }
}

// Every accepted encoder case decodes back to its input.
TEST(Colt1Decode, InvertsEncoderCases) {
    for (const TableCase& c : load_case_table("encode_cases.txt")) {
        // For a rejected case the expected column holds the encoder's message, not a COLT1 text
        // that could be decoded.
        if (c.rejected) continue;
        ByteBuffer out{};
        const char* message = nullptr;
        ASSERT_EQ(decode_exact(c.expected, &out, &message), 0) << "line " << c.line << ": " << message;
        EXPECT_EQ(show(str(out)), show(c.input)) << "line " << c.line;
        std::free(out.data);
    }
}

// One call of parse_length_line: where it starts in the text, the keyword it looks for, and the
// value and position it should leave. With rc -1 the last two are placeholders.
struct LengthLine {
    const char* text;
    uint64_t start;
    const char* keyword;
    int rc;
    uint64_t value;
    uint64_t end;
};

// The keyword needs exactly a space after it, so "COL\t1" fails, while further whitespace before
// the number is skipped. Values end up in 32 bits: -2 wraps to 4294967294, and twenty nines are
// capped at 4294967295. The last two rows start at the end of a 6-byte text and one past it, and
// both must be refused.
const LengthLine LENGTH_LINES[] = {
    {"COL 5\nabc", 0, "COL", 0, 5, 6},
    {"xxCOL 12\n", 2, "COL", 0, 12, 9},
    {"COUNTS 7\n", 0, "COUNTS", 0, 7, 9},
    {"COUNTS 7\n", 0, "COL", -1, 0, 0},
    {"COLT 1\n", 0, "COL", -1, 0, 0},
    {"COL 1", 0, "COL", -1, 0, 0},
    {"COL \n", 0, "COL", -1, 0, 0},
    {"COL x\n", 0, "COL", -1, 0, 0},
    {"COL 1x\n", 0, "COL", -1, 0, 0},
    {"COL\t1\n", 0, "COL", -1, 0, 0},
    {"COL \v\f\r 7\n", 0, "COL", 0, 7, 10},
    {"COL -0\n", 0, "COL", 0, 0, 7},
    {"COL -2\n", 0, "COL", 0, 4294967294u, 7},
    {"COL 4294967295\n", 0, "COL", 0, 4294967295u, 15},
    {"COL 99999999999999999999\n", 0, "COL", 0, 4294967295u, 25},
    {"COL 1\n", 6, "COL", -1, 0, 0},
    {"COL 1\n", 7, "COL", -1, 0, 0},
};

TEST(ParseLengthLine, Table) {
    for (const LengthLine& t : LENGTH_LINES) {
        uint64_t pos = t.start;
        // No row expects 12345, so a value written on a rejected line shows up. The position must
        // likewise stay at its start.
        uint64_t value = 12345;
        int rc = parse_length_line(reinterpret_cast<const unsigned char*>(t.text), std::strlen(t.text), &pos, t.keyword,
                                   &value);
        EXPECT_EQ(rc, t.rc) << show(t.text);
        EXPECT_EQ(value, rc == 0 ? t.value : 12345u) << show(t.text);
        EXPECT_EQ(pos, rc == 0 ? t.end : t.start) << show(t.text);
    }
}

// Exits with 7 when `text` is rejected with `expected` while the process may
// map only 64 MiB more than it already has, with 8 otherwise.
[[noreturn]] void decode_in_64_mib(const std::string& text, const char* expected) {
    limit_address_space((64ul << 20));
    ByteBuffer out{};
    const char* message = nullptr;
    int rc = colt1_decode(bytes(text), text.size(), &out, &message);
    // The return code is tested first, so strcmp runs only when a rejection has set the message.
    std::exit(rc == -1 && std::strcmp(message, expected) == 0 ? 7 : 8);
}

// Hostile headers that announce enormous tables are answered with their
// normal message while the process can address only a little memory: no
// table is sized from the header's claims before the text backs them.
TEST(Colt1DecodeDeathTest, HugeHeadersNeedNoMemory) {
#ifdef NARVO_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    struct Hostile {
        std::string text;
        const char* message;
    };
    // Each text is a few dozen bytes at most, while 100000 by 100000 alone claims 10000000000
    // fields. The later ones go past the header into COL or COUNTS sections whose contents are far
    // too short for the announced rows.
    const Hostile hostile[] = {
        {"COLT1 2000000000 1 0 1 1\n", "COLT1: bad COL header"},
        {"COLT1 100000 100000 0 1 1\n", "COLT1: bad COL header"},
        {"COLT1 2147483647 2147483647 0 1 1\nCOL 1\nx", "COLT1: column field count mismatch"},
        {"COLT1 2147483647 2147483647 0 1 0\nCOUNTS 1\n1COL 0\n", "COLT1: counts length mismatch"},
        {"COLT1 2147483647 3 0 1 1\nCOL 0\nCOL 0\nCOL 1\nx", "COLT1: column field count mismatch"},
    };
    for (const Hostile& h : hostile) {
        // EXPECT_EXIT runs the call in a child process, so the lowered limit and the exit do not
        // reach the other tests.
        EXPECT_EXIT(decode_in_64_mib(h.text, h.message), testing::ExitedWithCode(7), "") << show(h.text);
    }
}

// Valid texts with bytes flipped, inserted, deleted and cut: every result
// is a "COLT1: " rejection with an untouched buffer, or a decode, and both
// agree with the reference decoder.
TEST(Colt1Decode, MutationsAgreeWithReference) {
    // The fixed seed repeats the same sequence on each run, so a failing text can be reproduced.
    std::mt19937_64 rng(7);
    // A char array without a terminator, so sizeof is exactly the number of choices and no NUL
    // byte is drawn.
    static const char NOISE[] = {'\n', ',', '0', '1', '9', ' ', '-', '+', 'C', 'O', 'L', 'x', '\r', '\t'};
    int rejected = 0, decoded = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string csv = random_csv(rng);
        ByteBuffer enc{};
        const char* message = nullptr;
        if (colt1_encode(bytes(csv), csv.size(), &enc, &message) != 0) continue;
        std::string text = str(enc);
        std::free(enc.data);
        int edits = 1 + static_cast<int>(rng() % 3);
        // A cut at offset 0 or an erased last byte can leave nothing, and the modulo below would
        // then divide by zero.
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
        RefResult ref = reference_decode(text, &too_big);
        std::vector<unsigned char> copy = exact_copy(text);
        copy.shrink_to_fit();
        ByteBuffer out{};
        message = nullptr;
        // When the reference decoder raises this flag its result is no answer to compare with, so
        // the round counts neither as rejected nor as decoded.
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
    // These floors fail the test if the edits stop producing plenty of both outcomes, since
    // agreement on one kind alone would prove little.
    EXPECT_GT(rejected, 5000);
    EXPECT_GT(decoded, 500);
}

} // namespace
