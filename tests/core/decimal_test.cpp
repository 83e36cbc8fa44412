/*
 * Checks a decimal reader that stops at the first non-digit or at the given end, returns that
 * position and stores the value, capped at a limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/decimal.h"

namespace {

// The digits read, where reading stops and the saturated value.
TEST(ReadDecimal, Table) {
    // Digits past the limit are still consumed: "101" with limit 100 stops at 3 and gives 100.
    // 2^64 must also give the limit, not wrap to 0.
    struct Case {
        std::string text;
        uint64_t limit;
        size_t stop;
        uint64_t value;
    };
    const Case cases[] = {
        {"", 100, 0, 0},
        {"x1", 100, 0, 0},
        {"0", 100, 1, 0},
        {"007", 100, 3, 7},
        {"42 ", 100, 2, 42},
        {"-5", 100, 0, 0},
        {"100", 100, 3, 100},
        {"101", 100, 3, 100},
        {"99999999999999999999999", 100, 23, 100},
        {"18446744073709551615", UINT64_MAX, 20, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, 20, UINT64_MAX},
        {"18446744073709551614", UINT64_MAX, 20, UINT64_MAX - 1},
        {"9", 3, 1, 3},
        {"16385", 16385, 5, 16385},
        {"16384", 16385, 5, 16384},
    };
    for (const Case& c : cases) {
        // The odd start value shows that 0 is really stored when no digit is read.
        uint64_t v = 12345;
        const char* end = c.text.data() + c.text.size();
        const char* stop = read_decimal(c.text.data(), end, c.limit, &v);
        EXPECT_EQ(static_cast<size_t>(stop - c.text.data()), c.stop) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    // The end bounds the reading even when digits follow.
    const std::string digits = "12345";
    uint64_t v = 0;
    EXPECT_EQ(read_decimal(digits.data(), digits.data() + 2, 1000, &v), digits.data() + 2);
    EXPECT_EQ(v, 12u);
}

} // namespace
