#include <gtest/gtest.h>
#include <lzma.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "colt1/colt1.h"
#include "container/container.h"
#include "test_support.h"

namespace {

void count_progress(void* ctx, uint64_t) { ++*static_cast<int*>(ctx); }
int progress_calls = 0;

// The three ways of reading the stream: the single-call decoder, the
// streaming decoder (taken when progress is reported) and the threaded one.
const XzSettings DECODERS[] = {
    {0, 1, {nullptr, nullptr}},
    {0, 1, {count_progress, &progress_calls}},
    {0, 4, {nullptr, nullptr}},
};

int decode(const std::string& container, std::string* csv, ContainerHeader* h, uint64_t* decoded, const char** message,
           const XzSettings& xz = DECODERS[0]) {
    std::vector<unsigned char> copy(container.begin(), container.end());
    ByteBuffer out{};
    uint64_t rebuilt = 0;
    int status = container_decode(copy.data(), copy.size(), xz, &out, h, decoded, &rebuilt, message);
    *csv = str(out);
    std::free(out.data);
    return status;
}

void set_le64(std::string& c, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) c[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// What c refuses as its input: a valid header followed by an .xz stream
// header's magic; a table that merely starts with the magic text is a table.
TEST(ContainerHeader, LooksLikeContainer) {
    const std::string container = container_of("a,b\n1,2\n", 6);
    const std::string xz_magic("\xFD" "7zXZ\0", 6);
    struct Case {
        std::string bytes;
        bool container;
    };
    const Case cases[] = {
        {container, true},
        {container.substr(0, 32), true},
        {container.substr(0, 31), false},
        {container.substr(0, 26), false},
        {header_bytes("NARVO001", 1, 2, 9, 1) + xz_magic, true},
        {header_bytes("NARVO001", 1, 2, 10, 0) + xz_magic, false},
        {header_bytes("NARVO001", 1, 2, 6, 2) + xz_magic, false},
        {header_bytes("NARVO002", 1, 2, 6, 0) + xz_magic, false},
        {header_bytes("NARVO001", 1, 2, 6, 0) + "\xFD" "7zXZ!", false},
        {"NARVO001,name,value\n1,2,3\n4,5,6\n", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(looks_like_container(bytes(c.bytes), c.bytes.size()), c.container) << show(c.bytes);
}

TEST(ContainerDecode, StatusOfAlteredContainers) {
    const std::string csv = "id,name\n1,ann\n2,bob\n3,\"c, d\"\n";
    const std::string good = container_of(csv, 6);
    ContainerHeader h{};
    uint64_t decoded = 0;
    const char* message = nullptr;
    std::string out;
    ASSERT_EQ(decode(good, &out, &h, &decoded, &message), DECODE_OK);
    EXPECT_EQ(out, csv);

    const uint64_t t = h.transposed_size;
    std::string appended = good + "x";
    std::string flipped = good;
    flipped[good.size() / 2 + 13] ^= 0x20;
    std::string larger = good;
    set_le64(larger, 16, t + 5);
    std::string smaller = good;
    set_le64(smaller, 16, t - 1);
    std::string original = good;
    set_le64(original, 8, csv.size() + 1);
    std::string bad_colt = header_bytes("NARVO001", 0, 3, 6, 0);
    {
        // A stream that holds a text the COLT1 decoder refuses.
        std::string xz(lzma_stream_buffer_bound(3), '\0');
        size_t n = 0;
        ASSERT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>("abc"), 3,
                                          reinterpret_cast<uint8_t*>(xz.data()), &n, xz.size()),
                  LZMA_OK);
        bad_colt += xz.substr(0, n);
    }

    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"25 bytes", good.substr(0, 25), DECODE_BAD_HEADER},
        {"exactly the header", good.substr(0, 26), DECODE_XZ_CORRUPT},
        {"one byte appended", appended, DECODE_XZ_CORRUPT},
        {"two streams", good + good.substr(26), DECODE_XZ_CORRUPT},
        {"cut after 30", good.substr(0, 30), DECODE_XZ_CORRUPT},
        {"cut in the middle", good.substr(0, good.size() / 2), DECODE_XZ_CORRUPT},
        {"last byte missing", good.substr(0, good.size() - 1), DECODE_XZ_CORRUPT},
        {"flipped byte", flipped, DECODE_XZ_CORRUPT},
        {"transposed size too large", larger, DECODE_TRANSPOSED_MISMATCH},
        {"transposed size too small", smaller, DECODE_XZ_CORRUPT},
        {"original size wrong", original, DECODE_ORIGINAL_MISMATCH},
        {"COLT1 text refused", bad_colt, DECODE_COLT1},
    };
    for (const XzSettings& xz : DECODERS) {
        for (const Case& c : cases) {
            message = nullptr;
            EXPECT_EQ(decode(c.bytes, &out, &h, &decoded, &message, xz), c.status) << c.name << ", threads " << xz.threads;
        }
        EXPECT_EQ(decode(larger, &out, &h, &decoded, &message, xz), DECODE_TRANSPOSED_MISMATCH);
        EXPECT_EQ(decoded, t);
        ASSERT_EQ(decode(good, &out, &h, &decoded, &message, xz), DECODE_OK);
        EXPECT_EQ(out, csv);
    }
    // The decode stage with one room kept from member to member: the
    // outcome of the whole decompression for every case, the room reused
    // while it is large enough and grown, to the index's length, when not.
    for (const XzSettings& xz : DECODERS) {
        Room room;
        for (const Case& c : cases) {
            const int want = decode(c.bytes, &out, &h, &decoded, &message, xz);
            Colt1Plan plan;
            UnpackResult r;
            EXPECT_EQ(member_unpack(bytes(c.bytes), c.bytes.size(), xz, 1, true, &room, &plan, &r), want)
                << c.name << ", threads " << xz.threads;
            if (want == DECODE_TRANSPOSED_MISMATCH) {
                EXPECT_EQ(r.decoded, decoded) << c.name;
            }
        }
        const unsigned char* kept = room.data;
        Colt1Plan plan;
        UnpackResult r;
        ASSERT_EQ(member_unpack(bytes(good), good.size(), xz, 1, true, &room, &plan, &r), DECODE_OK);
        EXPECT_EQ(room.data, kept);
        EXPECT_EQ(plan.csv_len, csv.size());
        EXPECT_EQ(room.cap, t);
        std::free(room.data);
    }
    // The streaming decoder tells its progress on a stream of more than one
    // piece of input (a damaged or cut stream no longer reaches it: its end
    // is read first).
    std::string large = "n\n";
    uint64_t x = 1;
    while (large.size() < (size_t{3} << 20)) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        large += std::to_string(x >> 20) + "\n";
    }
    progress_calls = 0;
    ASSERT_EQ(decode(container_of(large, 6), &out, &h, &decoded, &message, DECODERS[1]), DECODE_OK);
    EXPECT_TRUE(out == large);
    EXPECT_GT(progress_calls, 0);
    EXPECT_EQ(decode(bad_colt, &out, &h, &decoded, &message), DECODE_COLT1);
    EXPECT_STREQ(message, "COLT1: truncated header");
}

// A transposed size no memory can hold, far above what the stream's index
// says: container_decode answers the mismatch with the index's length and
// allocates nothing of the header's size. Under a memory limit below the
// text, "out of memory" before anything is decoded. (What d prints for
// both is tests/cli/unit/cmd_container_test.cpp.)
TEST(ContainerDecode, TransposedSizeAboveTheIndex) {
    std::string c = container_of("a,b\n", 6);
    const std::string good = c;
    set_le64(c, 16, uint64_t{1} << 62);
    std::string out = "untouched";
    ContainerHeader h{};
    uint64_t decoded = 0;
    const char* message = nullptr;
    EXPECT_EQ(decode(c, &out, &h, &decoded, &message), DECODE_TRANSPOSED_MISMATCH);
    EXPECT_EQ(out, "");
    EXPECT_EQ(h.transposed_size, uint64_t{1} << 62);
    const uint64_t index_says = decoded;
    ASSERT_EQ(decode(good, &out, &h, &decoded, &message), DECODE_OK);
    const uint64_t t = h.transposed_size;
    EXPECT_EQ(index_says, t);
    XzSettings limited{0, 1, {nullptr, nullptr}};
    limited.memlimit = t - 1;
    EXPECT_EQ(decode(good, &out, &h, &decoded, &message, limited), DECODE_NO_MEMORY);
    // A claim above the limit is out of memory before the stream is looked
    // at, also when the stream is damaged or cut.
    limited.memlimit = uint64_t{1} << 30;
    std::string damaged = c;
    damaged[damaged.size() / 2] ^= 0x55;
    for (const std::string& claim : {c, damaged, c.substr(0, c.size() - 3), c.substr(0, 26)})
        EXPECT_EQ(decode(claim, &out, &h, &decoded, &message, limited), DECODE_NO_MEMORY);
}

} // namespace
