/*
 * Checks the byte buffer's capacity rule, its contents across growth, and its formatted appends.
 * Capacities start at 4096 and double until the needed length fits, which is tested through the
 * growth function and through real appends. Each buffer starts zeroed, and a test that makes it
 * allocate in this process releases its data with free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/bytebuf.h"
#include "test_support.h"

namespace {

struct Growth {
    uint64_t cap_before, len_before, n, cap_after;
};

// The rows sit on both sides of each limit: 4096 bytes fit the first storage and 4097 need 8192.
// From 26 used bytes, adding 20000 needs 20026, so 4096 doubles three times to 32768.
constexpr Growth GROWTH[] = {
    {0, 0, 26, 4096},     {0, 0, 4096, 4096},     {0, 0, 4097, 8192},   {0, 0, 8193, 16384},
    {4096, 4000, 96, 4096}, {4096, 4000, 97, 8192}, {4096, 26, 20000, 32768}, {0, 0, 0, 0},
    {8192, 8192, 1, 16384}, {0, 0, 1u << 20, 1u << 20}, {0, 0, (1u << 20) + 1, 1u << 21},
};

TEST(ByteBuffer, GrowthRuleValues) {
    for (const Growth& g : GROWTH) {
        uint64_t need = g.len_before + g.n;
        uint64_t expected = g.cap_after;
        // A row that already fits, such as 4000 + 96 in 4096, skips the direct call; the appends
        // below check that its capacity stays.
        if (need <= g.cap_before) expected = g.cap_before;
        else EXPECT_EQ(bytebuf_grown_capacity(g.cap_before, need), expected) << g.cap_before << " " << need;

        // The same values through real appends; a first append of len_before
        // bytes reaches the starting state of every row of the table.
        ByteBuffer b{};
        std::string fill(g.len_before, 'x');
        bytebuf_append(&b, fill.data(), fill.size());
        // Stops the test here, since the second append proves nothing from a wrong starting
        // capacity.
        ASSERT_EQ(b.cap, g.cap_before);
        std::string add(g.n, 'z');
        bytebuf_append(&b, add.data(), add.size());
        EXPECT_EQ(b.cap, g.cap_after) << "cap " << g.cap_before << " len " << g.len_before << " n " << g.n;
        EXPECT_EQ(b.len, need);
        std::free(b.data);
    }
}

// Reserving room grows exactly as appending the same bytes would, also for
// sizes whose first storage is laid out in huge pages.
TEST(ByteBuffer, ReserveGrowsLikeAppend) {
    // The two bytes already held matter: reserving 4096 more needs 4098, so the capacity must
    // reach 8192, while a reserve that ignored them would stay at 4096.
    for (uint64_t n : {uint64_t{1}, uint64_t{4096}, uint64_t{4097}, uint64_t{1} << 20, (uint64_t{3} << 20) + 5}) {
        ByteBuffer reserved{};
        bytebuf_append(&reserved, "ab", 2);
        bytebuf_reserve(&reserved, n);
        ByteBuffer appended{};
        std::string fill(n + 2, 'q');
        bytebuf_append(&appended, fill.data(), fill.size());
        EXPECT_EQ(reserved.cap, appended.cap) << n;
        EXPECT_EQ(reserved.len, 2u);
        std::string more(n, 'z');
        bytebuf_append(&reserved, more.data(), more.size());
        EXPECT_EQ(reserved.cap, appended.cap) << n; // the reserved room is used without another growth
        EXPECT_EQ(str(reserved), "ab" + more);
        std::free(reserved.data);
        std::free(appended.data);
    }
}

TEST(ByteBuffer, EmptyAppendAllocatesNothing) {
    ByteBuffer b{};
    bytebuf_append(&b, nullptr, 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
}

// The pieces add up to 23890 bytes, 18890 digits and 5000 commas, so the buffer grows past 4096,
// 8192 and 16384 and ends at 32768. Bytes lost in any of those steps would show in the comparison.
TEST(ByteBuffer, ContentSurvivesGrowth) {
    ByteBuffer b{};
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::string piece = std::to_string(i) + ",";
        bytebuf_append(&b, piece.data(), piece.size());
        expected += piece;
    }
    EXPECT_EQ(str(b), expected);
    EXPECT_EQ(b.cap, 32768u);
    std::free(b.data);
}

TEST(ByteBuffer, FormatAppendsWithoutTerminator) {
    ByteBuffer b{};
    bytebuf_format(&b, "COL %zu\n", static_cast<size_t>(42));
    // An empty result must add nothing; a counted terminator would show up as an extra byte in the
    // string.
    bytebuf_format(&b, "%s", "");
    EXPECT_EQ(str(b), "COL 42\n");
    std::free(b.data);
}

// The longest text accepted; the death test below takes one byte more.
TEST(ByteBuffer, FormatAccepts255Bytes) {
    ByteBuffer b{};
    std::string text(255, 'a');
    bytebuf_format(&b, "%s", text.c_str());
    EXPECT_EQ(str(b), text);
    std::free(b.data);
}

TEST(ByteBufferDeathTest, FormatRefuses256Bytes) {
    std::string text(256, 'a');
    // The refusal ends the process, so it runs in a child, which must exit with code 1 and print
    // just this message.
    EXPECT_EXIT(
        {
            ByteBuffer b{};
            bytebuf_format(&b, "%s", text.c_str());
        },
        testing::ExitedWithCode(1), literal_regex("narvo: internal: formatted header too long\n"));
}

} // namespace
