/*
 * Checks a growable byte buffer: how its capacity grows, and that appending, reserving and
 * formatting keep its content and length right. Buffers start zeroed, with no storage, and the
 * tests release the storage with free. Expected capacities come from a table of fixed values,
 * which is checked against both the growth function and real appends. Calls that cannot be met
 * must return -1 and leave the buffer unchanged.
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

// Growth starts at 4096 and doubles until the need fits. With 26 bytes held and 20000 added, the
// need is 20026, so 4096 passes 8192 and 16384 and stops at 32768.
constexpr Growth GROWTH[] = {
    {0, 0, 26, 4096},     {0, 0, 4096, 4096},     {0, 0, 4097, 8192},   {0, 0, 8193, 16384},
    {4096, 4000, 96, 4096}, {4096, 4000, 97, 8192}, {4096, 26, 20000, 32768}, {0, 0, 0, 0},
    {8192, 8192, 1, 16384}, {0, 0, 1u << 20, 1u << 20}, {0, 0, (1u << 20) + 1, 1u << 21},
};

TEST(ByteBuffer, GrowthRuleValues) {
    for (const Growth& g : GROWTH) {
        uint64_t need = g.len_before + g.n;
        uint64_t expected = g.cap_after;
        // A need that fits leaves the capacity alone, so the growth function is not asked. 4000 +
        // 96 fills 4096 exactly, while 4000 + 97 moves on to 8192.
        if (need <= g.cap_before) expected = g.cap_before;
        else EXPECT_EQ(bytebuf_grown_capacity(g.cap_before, need), expected) << g.cap_before << " " << need;

        // The same values through real appends; a first append of len_before
        // bytes reaches the starting state of every row of the table.
        ByteBuffer b{};
        std::string fill(g.len_before, 'x');
        ASSERT_EQ(bytebuf_append(&b, fill.data(), fill.size()), 0);
        ASSERT_EQ(b.cap, g.cap_before);
        std::string add(g.n, 'z');
        ASSERT_EQ(bytebuf_append(&b, add.data(), add.size()), 0);
        EXPECT_EQ(b.cap, g.cap_after) << "cap " << g.cap_before << " len " << g.len_before << " n " << g.n;
        EXPECT_EQ(b.len, need);
        std::free(b.data);
    }
}

// Reserving room grows exactly as appending the same bytes would, also for
// sizes whose first storage is laid out in huge pages.
TEST(ByteBuffer, ReserveGrowsLikeAppend) {
    for (uint64_t n : {uint64_t{1}, uint64_t{4096}, uint64_t{4097}, uint64_t{1} << 20, (uint64_t{3} << 20) + 5}) {
        ByteBuffer reserved{};
        // With two bytes already held, reserving must count room beyond the length. For n = 4096
        // the need is 4098, so the capacity becomes 8192; taking n as the total would leave it at
        // 4096.
        ASSERT_EQ(bytebuf_append(&reserved, "ab", 2), 0);
        ASSERT_EQ(bytebuf_reserve(&reserved, n), 0);
        ByteBuffer appended{};
        std::string fill(n + 2, 'q');
        ASSERT_EQ(bytebuf_append(&appended, fill.data(), fill.size()), 0);
        EXPECT_EQ(reserved.cap, appended.cap) << n;
        EXPECT_EQ(reserved.len, 2u);
        std::string more(n, 'z');
        ASSERT_EQ(bytebuf_append(&reserved, more.data(), more.size()), 0);
        EXPECT_EQ(reserved.cap, appended.cap) << n; // the reserved room is used without another growth
        EXPECT_EQ(str(reserved), "ab" + more);
        std::free(reserved.data);
        std::free(appended.data);
    }
}

TEST(ByteBuffer, EmptyAppendAllocatesNothing) {
    ByteBuffer b{};
    ASSERT_EQ(bytebuf_append(&b, nullptr, 0), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
}

TEST(ByteBuffer, ContentSurvivesGrowth) {
    ByteBuffer b{};
    std::string expected;
    // The pieces add up to 20 + 270 + 3600 + 20000 = 23890 bytes, which is why the capacity ends
    // at 32768.
    for (int i = 0; i < 5000; ++i) {
        std::string piece = std::to_string(i) + ",";
        ASSERT_EQ(bytebuf_append(&b, piece.data(), piece.size()), 0);
        expected += piece;
    }
    EXPECT_EQ(str(b), expected);
    EXPECT_EQ(b.cap, 32768u);
    std::free(b.data);
}

TEST(ByteBuffer, FormatAppendsWithoutTerminator) {
    ByteBuffer b{};
    ASSERT_EQ(bytebuf_format(&b, "COL %zu\n", static_cast<size_t>(42)), 0);
    // An empty result is a success that adds no byte.
    ASSERT_EQ(bytebuf_format(&b, "%s", ""), 0);
    EXPECT_EQ(str(b), "COL 42\n");
    std::free(b.data);
}

TEST(ByteBuffer, FormatAccepts255Bytes) {
    ByteBuffer b{};
    std::string text(255, 'a');
    ASSERT_EQ(bytebuf_format(&b, "%s", text.c_str()), 0);
    EXPECT_EQ(str(b), text);
    std::free(b.data);
}

// Text the 255 bytes cannot hold, and a growth no address space holds, are
// refused with the buffer as it was.
TEST(ByteBuffer, RefusalsLeaveTheBufferAsItWas) {
    const std::string long_text(256, 'a');
    // The lambdas capture nothing, so they convert to plain function pointers. Each takes the
    // text, even where the call has no use for it.
    struct Case {
        const char* name;
        int (*call)(ByteBuffer* b, const std::string& arg);
    };
    const Case cases[] = {
        {"format of 256 bytes", [](ByteBuffer* b, const std::string& t) { return bytebuf_format(b, "%s", t.c_str()); }},
        {"grow to 2^64 - 1", [](ByteBuffer* b, const std::string&) { return bytebuf_grow(b, UINT64_MAX); }},
        {"reserve 2^63", [](ByteBuffer* b, const std::string&) { return bytebuf_reserve(b, uint64_t{1} << 63); }},
        {"append 2^62", [](ByteBuffer* b, const std::string& t) { return bytebuf_append(b, t.data(), uint64_t{1} << 62); }},
    };
    // The append case claims 2^62 bytes but its text has 256, so the refusal must come before any
    // copying.
    for (const Case& c : cases) {
        ByteBuffer b{};
        ASSERT_EQ(bytebuf_append(&b, "kept", 4), 0);
        // Kept to show that a refused call did not move the storage.
        const unsigned char* data = b.data;
        EXPECT_EQ(c.call(&b, long_text), -1) << c.name;
        EXPECT_EQ(b.data, data) << c.name;
        EXPECT_EQ(b.cap, 4096u) << c.name;
        EXPECT_EQ(str(b), "kept") << c.name;
        std::free(b.data);
    }
    EXPECT_EQ(bytebuf_grown_capacity(4096, UINT64_MAX), 0u);
    // The largest power of two in 64 bits is 2^63. One byte more has no capacity to double to, and
    // 0 reports that.
    EXPECT_EQ(bytebuf_grown_capacity(0, (uint64_t{1} << 63) + 1), 0u);
}

} // namespace
