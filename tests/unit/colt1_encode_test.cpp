/*
 * Checks the encoder against fixed expectations: a table of inputs loaded from a file, the
 * built-in selftest cases, and one very uneven table that is also decoded back. Accepted inputs
 * are compared by their COLT1 text or its header, rejected ones by their exact message and an
 * output buffer left empty. The caller frees the output in both outcomes, which works because
 * std::free accepts null.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "test_support.h"

namespace {

TEST(Colt1Encode, CaseTable) {
    auto cases = load_case_table("encode_cases.txt");
    // Without this check a table that loaded no cases would let the loop below pass without
    // testing anything.
    ASSERT_FALSE(cases.empty());
    for (const TableCase& c : cases) {
        // An exactly sized copy, so that the sanitizers see any read past the end.
        unsigned char* in = static_cast<unsigned char*>(std::malloc(c.input.size() + (c.input.empty() ? 1 : 0)));
        // An empty input copies nothing here; its block still has one byte because malloc(0) may
        // return null.
        std::memcpy(in, c.input.data(), c.input.size());
        ByteBuffer out{};
        const char* message = nullptr;
        int rc = colt1_encode(in, c.input.size(), &out, &message);
        if (c.rejected) {
            EXPECT_EQ(rc, -1) << "line " << c.line;
            EXPECT_STREQ(message, c.expected.c_str()) << "line " << c.line;
            EXPECT_EQ(out.data, nullptr) << "line " << c.line;
            EXPECT_EQ(out.len, 0u) << "line " << c.line;
        } else {
            EXPECT_EQ(rc, 0) << "line " << c.line << ": " << (message ? message : "");
            EXPECT_EQ(show(str(out)), show(c.expected)) << "line " << c.line << " input " << show(c.input);
        }
        std::free(out.data);
        std::free(in);
    }
}

// The selftest inputs pass through the header values listed with them.
TEST(Colt1Encode, SelftestCasesHeaders) {
    // The numbers are rows, columns, CR LF endings, final newline and equal row lengths, so "COLT1
    // 4 5 0 1 0" is a ragged table. Entries pair with SELFTEST_CASES by index, and a new case
    // needs one in both arrays, or its pointer here is null.
    const char* headers[SELFTEST_CASE_COUNT] = {
        "COLT1 0 0 0 0 1\n", "COLT1 1 3 0 0 1\n", "COLT1 1 3 0 1 1\n", "COLT1 3 2 1 1 1\n", "COLT1 4 5 0 1 0\n",
        "COLT1 4 2 0 1 1\n", "COLT1 3 2 0 0 1\n", "COLT1 4 1 0 1 1\n", "COLT1 3 3 0 1 1\n", "COLT1 2 2 0 1 1\n",
    };
    const char* names[SELFTEST_CASE_COUNT] = {"empty",  "one-row-no-nl", "header-only",  "crlf",         "ragged",
                                              "quotes", "no-trailing-nl", "single-col", "empty-fields", "quoted-empty"};
    for (int i = 0; i < SELFTEST_CASE_COUNT; ++i) {
        const SelftestCase& c = SELFTEST_CASES[i];
        EXPECT_STREQ(c.name, names[i]);
        EXPECT_EQ(c.len, std::strlen(c.input));
        ByteBuffer out{};
        const char* message = nullptr;
        ASSERT_EQ(colt1_encode(reinterpret_cast<const unsigned char*>(c.input), c.len, &out, &message), 0);
        EXPECT_EQ(str(out).substr(0, std::strlen(headers[i])), headers[i]) << c.name;
        std::free(out.data);
    }
}

// A row wider than every other row and many short rows: the column pass
// walks every row for every column.
TEST(Colt1Encode, WideRowAmongShortRows) {
    std::string csv;
    for (int i = 0; i < 300; ++i) csv += (i ? "," : "") + std::to_string(i);
    csv += "\n";
    for (int r = 0; r < 50; ++r) csv += "x\n";
    ByteBuffer out{};
    const char* message = nullptr;
    ASSERT_EQ(colt1_encode(bytes(csv), csv.size(), &out, &message), 0);
    std::string text = str(out);
    // Row 0 has 300 fields and 50 rows have one, giving 51 rows and a last flag of 0. The 20th
    // character is the C that starts the next section.
    EXPECT_EQ(text.substr(0, 20), "COLT1 51 300 0 1 0\nC");
    ByteBuffer back{};
    ASSERT_EQ(colt1_decode(out.data, out.len, &back, &message), 0);
    // Short rows must come back with one field, not padded with commas to 300.
    EXPECT_EQ(str(back), csv);
    std::free(out.data);
    std::free(back.data);
}

} // namespace
