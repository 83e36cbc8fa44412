// The program's selftest cases: each is the input its name says, and it
// passes through the transpose with the header listed for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cli/selftest.h"
#include "colt1/colt1.h"
#include "test_support.h"

namespace {

// The selftest inputs pass through the header values listed with them.
TEST(Colt1Encode, SelftestCasesHeaders) {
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

} // namespace
