// Tables in pieces: the member encoder fed and drained in pieces of 1 byte,
// odd sizes and whole gives one file, the pieces' own containers back to
// back, cut by the rule; the decoder fed and drained the same ways gives
// the table back, and every damaged file the status a whole decode gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/member_stream.h"
#include "container/members.h"
#include "test_support.h"

namespace {

StageThreads threads_of(int n) {
    if (n == 1) return StageThreads{};
    return plan_stage_threads(n, 4, uint64_t{1} << 32, 6);
}

// Feeds `in` to a stream in pieces of `in_step` bytes and drains it in
// pieces of `out_step` (0: as one piece) into *out; the status of the first
// failure, or 0.
template <typename Stream, typename Write, typename Finish, typename Read>
int through(Stream* s, Write write, Finish finish, Read read, const std::string& in, size_t in_step,
            size_t out_step, std::string* out) {
    // Cleared first, so after a failure *out holds just what was drained before it;
    // DamagedFilesRefused compares exactly that.
    out->clear();
    // An out_step of 0 means a 1 MiB buffer; longer output still arrives in several reads.
    std::vector<unsigned char> buf(out_step == 0 ? 1 << 20 : out_step);
    // Reads until the stream has nothing to give for now; zero bytes is not the end, as a later
    // write or finish may produce more. Bytes that come with a failing read are not kept.
    auto drain = [&] {
        for (;;) {
            size_t got = 0;
            if (const int rc = read(s, buf.data(), buf.size(), &got); rc != 0) return rc;
            if (got == 0) return 0;
            out->append(reinterpret_cast<const char*>(buf.data()), got);
        }
    };
    int rc = 0;
    for (size_t at = 0; rc == 0 && at < in.size();) {
        const size_t step = in_step == 0 ? in.size() - at : std::min(in_step, in.size() - at);
        size_t taken = 0;
        // A write may take fewer bytes than offered, so the position moves by `taken`, and the
        // output is drained before the rest is offered again. A failed write returns without a
        // drain.
        rc = write(s, bytes(in) + at, step, &taken);
        at += taken;
        if (rc == 0) rc = drain();
    }
    // Empty input skips the loop, so finish alone must produce the one member of an empty table,
    // or refuse an empty file.
    if (rc == 0) rc = finish(s);
    // Finishing can release output that no earlier read could give, such as the last member, hence
    // a second drain.
    if (rc == 0) rc = drain();
    return rc;
}

// The file of members of `table` made in pieces.
int compress(const std::string& table, uint64_t member_size, size_t in_step, size_t out_step, std::string* file,
             int threads = 1, const char** message = nullptr, int preset = 6) {
    MemberEncoder e;
    member_encoder_init(&e, preset, 0, threads_of(threads), member_size);
    const int rc = through(&e, member_encoder_write, member_encoder_finish, member_encoder_read, table, in_step,
                           out_step, file);
    // Callers read the message after the encoder has ended, so it must point to text that outlives
    // the encoder.
    if (message != nullptr) *message = e.message;
    member_encoder_end(&e);
    return rc;
}

int decompress(const std::string& file, size_t in_step, size_t out_step, std::string* table, int threads = 1) {
    MemberDecoder d;
    member_decoder_init(&d, threads, UINT64_MAX);
    const int rc = through(&d, member_decoder_write, member_decoder_finish, member_decoder_read, file, in_step,
                           out_step, table);
    member_decoder_end(&d);
    return rc;
}

// The table's pieces by the cut rule, each as its own one-member file.
std::string members_of(const std::string& table, uint64_t size, int threads = 1, int preset = 6) {
    std::string file;
    // The end is tested at the bottom, so an empty table still passes once and gives one member.
    for (uint64_t start = 0;;) {
        uint64_t cut = member_cut(bytes(table) + start, table.size() - start, 0, size);
        // A cut of 0 means no further place to cut: the rest of the table is the last member.
        if (cut == 0) cut = table.size() - start;
        std::string one;
        // Member size 0 keeps the encoder from cutting the piece again.
        EXPECT_EQ(compress(table.substr(start, cut), 0, 0, 0, &one, threads, nullptr, preset), 0);
        file += one;
        start += cut;
        if (start == table.size()) return file;
    }
}

// The header line and each row end with `end`; row 2, for example, is "2,name 14,2".
std::string rows(int n, const char* end) {
    std::string t = "id,name,score" + std::string(end);
    for (int i = 0; i < n; ++i) t += std::to_string(i) + ",name " + std::to_string(i * 7) + "," + std::to_string(i % 97) + end;
    return t;
}

// Used for input and output alike. A step of 1 splits every header, number and CR LF pair between
// calls; 0 stands for the whole.
const std::vector<size_t> STEPS = {1, 7, 4093, 0};

TEST(MemberStream, PiecesOfAnySizeGiveOneFile) {
    // A `members` of 0 leaves the exact count open and asks for at least 3. In the long row's case
    // the three lines, of 12, 3001 and 2 bytes, give three members although the set size is 10,
    // since a row is not split.
    struct Case {
        const char* name;
        std::string table;
        uint64_t member_size;
        uint64_t members;
    } cases[] = {
        {"LF", rows(300, "\n"), 1000, 0},
        {"CR LF", rows(300, "\r\n"), 1000, 0},
        {"last row without line end", rows(300, "\n") + "7,x,1", 777, 0},
        {"ragged", "a,b,c\n1,2\n3,4,5,6,7\n8\n" + rows(50, "\n"), 100, 0},
        {"a row longer than the member size", "h1,h2,h3,h4\n" + std::string(3000, 'x') + "\nz\n", 10, 3},
        {"one member", rows(20, "\n"), 1 << 20, 1},
        {"no set size: one member", rows(20, "\n"), 0, 1},
        {"empty table", "", 5, 1},
    };
    for (const Case& k : cases) {
        // The encoder takes 0 as no set size; the reference gets UINT64_MAX instead, which leaves
        // nothing to cut.
        const std::string want = k.member_size == 0 ? members_of(k.table, UINT64_MAX) : members_of(k.table, k.member_size);
        GrowArray<MemberSpan> m{4};
        // Counting the members of the reference shows that the case really is cut; otherwise two
        // uncut files could agree and prove nothing about the cuts.
        ASSERT_EQ(container_members_in(bytes(want), want.size(), UINT64_MAX, &m), MEMBERS_OK) << k.name;
        if (k.members != 0) {
            EXPECT_EQ(m.size, k.members) << k.name;
        } else {
            EXPECT_GE(m.size, 3u) << k.name;
        }
        for (size_t in : STEPS) {
            for (size_t out : STEPS) {
                std::string file;
                ASSERT_EQ(compress(k.table, k.member_size, in, out, &file), 0) << k.name;
                EXPECT_TRUE(file == want) << k.name << ", in " << in << ", out " << out;
                std::string back;
                // Decodes the reference rather than the file just made, so this result does not
                // depend on the encoder run above.
                ASSERT_EQ(decompress(want, in, out, &back), DECODE_OK) << k.name << ", in " << in << ", out " << out;
                EXPECT_TRUE(back == k.table) << k.name << ", in " << in << ", out " << out;
            }
        }
    }
}

TEST(MemberStream, SameFileForEveryThreadCount) {
    // At preset 0 each member's text is several blocks of the threaded
    // encoder.
    const std::string table = rows(200000, "\n");
    const uint64_t size = table.size() / 2;
    const std::string want = members_of(table, size, 2, 0);
    GrowArray<MemberSpan> m{4};
    ASSERT_EQ(container_members_in(bytes(want), want.size(), UINT64_MAX, &m), MEMBERS_OK);
    ASSERT_EQ(m.size, 2u);
    // The reference was made with 2 threads, so 4 must match it byte for byte; one thread has its
    // own reference below.
    for (int threads : {2, 4}) {
        std::string file;
        ASSERT_EQ(compress(table, size, 1 << 16, 4093, &file, threads, nullptr, 0), 0);
        EXPECT_TRUE(file == want) << threads;
        std::string back;
        ASSERT_EQ(decompress(file, 1 << 16, 1 << 15, &back, threads), DECODE_OK);
        EXPECT_TRUE(back == table);
    }
    std::string one_thread;
    ASSERT_EQ(compress(table, size, 0, 0, &one_thread, 1, nullptr, 0), 0);
    EXPECT_TRUE(one_thread == members_of(table, size, 1, 0));
    EXPECT_FALSE(one_thread == want); // one block per member on one thread
}

TEST(MemberStream, RefusedAsAWholeTableWouldBe) {
    // In "a\nb\r\n" with member size 1 each row is a member of its own and consistent by itself,
    // so the refusal depends on the line ending being remembered from one member to the next.
    struct Case {
        std::string table;
        uint64_t member_size;
        int status;
        const char* message;
    } cases[] = {
        {"a\r\nb\r\nc\nd\n", 3, MEMBER_ENCODE_CSV, MSG_MIXED_ENDINGS},
        {"a\nb\r\n", 1, MEMBER_ENCODE_CSV, MSG_MIXED_ENDINGS},
        {"a,b\n1,\"x\ny\"\n", 6, MEMBER_ENCODE_CSV, MSG_RAW_NEWLINE},
    };
    for (const Case& k : cases) {
        for (size_t in : STEPS) {
            std::string file;
            const char* message = nullptr;
            EXPECT_EQ(compress(k.table, k.member_size, in, 3, &file, 1, &message), k.status) << show(k.table);
            EXPECT_STREQ(message, k.message) << show(k.table);
        }
    }
    std::string container;
    ASSERT_EQ(compress("a,b\n1,2\n", 0, 0, 0, &container), 0);
    std::string file;
    // The first write brings 5 bytes, too few to tell a container from a table, so the decision
    // has to wait for more input.
    EXPECT_EQ(compress(container + container, 4, 5, 0, &file), MEMBER_ENCODE_IS_CONTAINER);
    // An LF inside the header makes a first piece shorter than the bytes looked at.
    container[8] = '\n';
    // Byte 8 is the low byte of the original size: the header now claims 10 instead of 8, which is
    // still a valid header. The input must be recognised even though member size 1 would cut after
    // 9 bytes.
    for (size_t in : STEPS) EXPECT_EQ(compress(container, 1, in, 0, &file), MEMBER_ENCODE_IS_CONTAINER) << in;
    EXPECT_EQ(compress(container.substr(0, 20), 1, 1, 0, &file), MEMBER_ENCODE_OK); // too short to be one
}

TEST(MemberStream, DamagedFilesRefused) {
    std::string a, b;
    ASSERT_EQ(compress("id,name\n1,ann\n", 0, 0, 0, &a), 0);
    ASSERT_EQ(compress("2,bob\n", 0, 0, 0, &b), 0);
    std::string flipped = a + b;
    // 26 bytes of header, then 20 into the .xz stream, whose own header takes 12: the flipped bit
    // lies 8 bytes into the first block.
    flipped[a.size() + 26 + 20] ^= 1;
    std::string bad_magic = a + b;
    bad_magic[a.size() + 7] = '2';
    std::string short_size = a + b;
    // Offset 16 is the low byte of the little-endian transposed size, so the claim changes by one.
    short_size[a.size() + 16] -= 1; // the text is one byte longer than the header says
    std::string long_size = a + b;
    long_size[a.size() + 16] += 1;
    std::string wrong_original = a + b;
    // Offset 8 is the low byte of the original size: 7 is claimed for a row of 6 bytes.
    wrong_original[a.size() + 8] += 1;
    const std::string A = "id,name\n1,ann\n", AB = A + "2,bob\n";
    // Both pieces are valid files alone. They fail only when joined: one changes the line ending,
    // the other leaves a row open that the next member would run into.
    std::string crlf, open;
    ASSERT_EQ(compress("2,bob\r\n", 0, 0, 0, &crlf), 0);
    ASSERT_EQ(compress("3,c", 0, 0, 0, &open), 0);
    struct Case {
        const char* name;
        std::string file;
        int status;
        std::string before; // the table given out before the failure
    } cases[] = {
        {"empty", "", DECODE_BAD_HEADER, ""},
        {"25 bytes", a.substr(0, 25), DECODE_BAD_HEADER, ""},
        {"not a container", "id,name\n" + std::string(40, 'x'), DECODE_BAD_HEADER, ""},
        {"a header alone", a.substr(0, 26), DECODE_XZ_CORRUPT, ""},
        {"cut short", a.substr(0, a.size() - 1), DECODE_XZ_CORRUPT, ""},
        {"one byte appended", a + b + "x", DECODE_XZ_CORRUPT, AB},
        {"stream padding", a + std::string(4, '\0'), DECODE_XZ_CORRUPT, A},
        {"second member cut short", a + b.substr(0, b.size() - 1), DECODE_XZ_CORRUPT, A},
        {"second member's header cut short", a + b.substr(0, 10), DECODE_XZ_CORRUPT, A},
        {"second member not a container", bad_magic, DECODE_XZ_CORRUPT, A},
        {"damaged block", flipped, DECODE_XZ_CORRUPT, A},
        {"transposed size too small", short_size, DECODE_XZ_CORRUPT, A},
        {"transposed size too large", long_size, DECODE_TRANSPOSED_MISMATCH, A},
        {"original size wrong", wrong_original, DECODE_ORIGINAL_MISMATCH, A},
        {"rows ending both ways", a + crlf, DECODE_JOIN, A},
        {"rows after a row without its end", open + b, DECODE_JOIN, "3,c"},
    };
    for (const Case& k : cases) {
        for (size_t in : STEPS) {
            std::string back;
            EXPECT_EQ(decompress(k.file, in, 5, &back), k.status) << k.name << ", in " << in;
            // `through` does not drain after a failed write or finish, so this holds only if the
            // decoder lets the rows of the good members be read before it reports the failure,
            // even when the whole file is offered at once. Nothing of the failing member may come
            // out.
            EXPECT_TRUE(back == k.before) << k.name << ": " << show(back);
        }
    }
}

} // namespace
