// Members found from a file's end: their offsets, lengths and headers for
// files of one and several members; every file that is not a sequence of
// whole containers refused; the reader's failure passed on. The cut rule
// and the line-ending check on the members' texts.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "colt1/colt1.h"
#include "container/member_join.h"
#include "container/members.h"
#include "test_support.h"

namespace {

int walk(const std::string& file, GrowArray<MemberSpan>* out) {
    return container_members_in(bytes(file), file.size(), UINT64_MAX, out);
}

const std::string A = "id,name\n1,ann\n";
const std::string B = "2,bob\n3,\"c, d\"\n";
const std::string C = "4,eve";

TEST(Members, FoundFromTheEnd) {
    const std::string a = container_of(A), b = container_of(B, 6), c = container_of(C, 9);
    struct Case {
        std::string file;
        std::vector<std::string> tables;
        std::vector<std::string> members;
    } cases[] = {
        {a, {A}, {a}},
        {a + b, {A, B}, {a, b}},
        {a + b + c, {A, B, C}, {a, b, c}},
        {a + a + a + a, {A, A, A, A}, {a, a, a, a}},
        {container_of(""), {""}, {container_of("")}},
    };
    for (const Case& k : cases) {
        GrowArray<MemberSpan> m{2};
        ASSERT_EQ(walk(k.file, &m), MEMBERS_OK);
        ASSERT_EQ(m.size, k.members.size());
        uint64_t at = 0;
        for (size_t i = 0; i < k.members.size(); ++i) {
            EXPECT_EQ(m.data[i].offset, at);
            EXPECT_EQ(m.data[i].length, k.members[i].size());
            EXPECT_EQ(m.data[i].header.original_size, k.tables[i].size());
            EXPECT_EQ(m.data[i].header.transposed_size, colt_of(k.tables[i]).size());
            at += k.members[i].size();
        }
    }
}

TEST(Members, NotASequenceOfContainers) {
    const std::string a = container_of(A), b = container_of(B);
    std::string bad_magic = a + b;
    bad_magic[a.size() + 7] = '2';
    std::string bad_transposed = a + b;
    bad_transposed[a.size() + 16] ^= 1;
    std::string bad_index = a + b;
    bad_index[bad_index.size() - 13] ^= 1;
    std::string bad_footer = a + b;
    bad_footer[bad_footer.size() - 1] ^= 1;
    const std::string cases[] = {
        "",
        a + "x",
        a + std::string(4, '\0'),
        (a + b).substr(0, a.size() + b.size() - 1),
        (a + b).substr(1),
        "x" + a,
        a.substr(CONTAINER_HEADER_SIZE), // a stream without its header
        b.substr(0, CONTAINER_HEADER_SIZE) + a.substr(CONTAINER_HEADER_SIZE) + b, // a header that disagrees
        bad_magic,
        bad_transposed,
        bad_index,
        bad_footer,
        A,
    };
    for (const std::string& file : cases) {
        GrowArray<MemberSpan> m{2};
        EXPECT_EQ(walk(file, &m), MEMBERS_NOT_MEMBERS) << show(file.substr(0, 40));
        EXPECT_EQ(m.size, 0u);
    }
}

TEST(Members, ReaderFailurePassedOn) {
    const std::string file = container_of(A) + container_of(B);
    for (int fail_at = 0; fail_at < 7; ++fail_at) {
        struct Source {
            const std::string* file;
            int left;
        } src{&file, fail_at};
        XzReadAt read{[](void* ctx, uint64_t offset, unsigned char* buf, size_t len) {
                          auto* s = static_cast<Source*>(ctx);
                          if (s->left-- == 0) return -1;
                          std::memcpy(buf, s->file->data() + offset, len);
                          return 0;
                      },
                      &src};
        GrowArray<MemberSpan> m{2};
        EXPECT_EQ(container_members(read, file.size(), UINT64_MAX, &m), MEMBERS_READ) << fail_at;
        EXPECT_EQ(m.size, 0u);
    }
}

TEST(Members, CutRule) {
    struct Case {
        std::string table;
        uint64_t size;
        uint64_t scanned;
        uint64_t cut;
    } cases[] = {
        {"ab\ncd\n", 1, 0, 3},
        {"ab\ncd\n", 3, 0, 3},
        {"ab\ncd\n", 4, 0, 6},
        {"ab\ncd\n", 7, 0, 0},   // more of the table needed
        {"abcdef", 2, 0, 0},     // no line end yet
        {"\n\n", 1, 0, 1},       // an empty row is a row
        {"a\r\nb\r\n", 2, 0, 3}, // the CR stays with its row
        {"ab\ncd\nef\n", 1, 4, 6}, // bytes already scanned are not looked at again
    };
    for (const Case& k : cases)
        EXPECT_EQ(member_cut(bytes(k.table), k.table.size(), k.scanned, k.size), k.cut) << show(k.table) << k.size;
}

// How a member's rows end, as the members' rule takes it from its header
// line: -1 while no row of it has ended.
TEST(Members, LineEndingOfAMember) {
    const std::pair<std::string, int> cases[] = {
        {"a\nb\n", 0}, {"a\r\nb\r\n", 1}, {"a\r\nb", 1}, {"a,b", -1}, {"", -1}, {"\n", 0}, {"\r\n", 1}, {"a\nb\r", 0},
    };
    for (const auto& [csv, want] : cases) {
        const std::string colt = colt_of(csv);
        MemberHead head{};
        ASSERT_TRUE(member_head_of(bytes(colt), colt.size(), &head)) << show(csv);
        MemberJoin join;
        ASSERT_EQ(member_join_next(&join, head), MEMBER_JOIN_OK) << show(csv);
        EXPECT_EQ(join.ending, want) << show(csv);
    }
}

// Members are held at once, up to four and about MEMBERS_LOOK_AHEAD bytes
// of text beyond the first, only when as many texts of the largest
// transposed size, and as many buffers of the longest container when
// containers are read, take at most half the limit; the sizes are a
// header's claims, of any size.
TEST(Members, InFlight) {
    auto span = [](uint64_t length, uint64_t transposed) {
        return MemberSpan{0, length, ContainerHeader{0, transposed, 6, 0}};
    };
    const MemberSpan two[] = {span(5, 10), span(4, 3)};
    const MemberSpan three[] = {span(5, 10), span(4, 3), span(1, 1)};
    const MemberSpan claims[] = {span(5, UINT64_MAX), span(UINT64_MAX, 1)};
    struct Case {
        const MemberSpan* spans;
        uint64_t n;
        uint64_t memlimit;
        bool read;
        int want;
    } cases[] = {
        {two, 1, UINT64_MAX, true, 1},     // one member: nothing to overlap
        {two, 2, 60, true, 2},             // 2 * (10 + 5) = 30, half of 60
        {two, 2, 59, true, 1},
        {three, 3, 90, true, 3},           // 3 * (10 + 5) = 45, half of 90
        {three, 3, 89, true, 2},
        {three, 3, 60, false, 3},          // 3 * 10 = 30
        {three, 3, 59, false, 2},
        {two, 2, 40, false, 2},            // a file in memory: the texts alone
        {two, 2, 39, false, 1},
        {two, 2, UINT64_MAX, true, 2},
        {claims, 1, UINT64_MAX, true, 1},
        {claims, 2, UINT64_MAX, false, 1}, // a text of 2^64 - 1 bytes
        {claims + 1, 1, UINT64_MAX, true, 1},
        {two, 2, 0, true, 1},
    };
    // Texts of 512 MiB: one ahead; of 256 MiB: two; of 128 MiB: four in all.
    const uint64_t MiB = uint64_t{1} << 20;
    const MemberSpan big[] = {span(1, 512 * MiB), span(1, 1), span(1, 1), span(1, 1), span(1, 1)};
    const MemberSpan mid[] = {span(1, 256 * MiB), span(1, 1), span(1, 1), span(1, 1), span(1, 1)};
    const MemberSpan small[] = {span(1, 128 * MiB), span(1, 1), span(1, 1), span(1, 1), span(1, 1)};
    EXPECT_EQ(members_in_flight(big, 5, UINT64_MAX, true), 2);
    EXPECT_EQ(members_in_flight(mid, 5, UINT64_MAX, true), 3);
    EXPECT_EQ(members_in_flight(small, 5, UINT64_MAX, true), 4);
    const MemberSpan container_claim[] = {span(UINT64_MAX, 1), span(1, 1)};
    EXPECT_EQ(members_in_flight(container_claim, 2, UINT64_MAX, true), 1);
    EXPECT_EQ(members_in_flight(container_claim, 2, UINT64_MAX, false), 2);
    for (const Case& k : cases)
        EXPECT_EQ(members_in_flight(k.spans, k.n, k.memlimit, k.read), k.want)
            << k.n << " members, limit " << k.memlimit << ", read " << k.read;
}

} // namespace
