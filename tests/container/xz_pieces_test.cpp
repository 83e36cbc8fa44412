// The stream made in pieces for the progress meter is the single-call
// encoder's stream, byte for byte: every preset, empty and tiny inputs,
// stored chunks for data that does not compress, and the same answer to too
// little room.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "colt1/colt1.h"
#include "container/xz_pieces.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Holds the reported byte counts in call order. A Seen shared by several encodes runs their
// sequences together, so the counts rise only within one encode.
struct Seen {
    std::vector<uint64_t> done;
};

void record(void* ctx, uint64_t done) { static_cast<Seen*>(ctx)->done.push_back(done); }

// Both encoders into `cap` bytes: their results must agree; returns whether
// they succeeded.
bool same_stream(const Bytes& in, uint32_t preset, size_t cap, Seen* seen) {
    // The spare byte keeps data() a real pointer when cap is 0. Both encoders are still told cap,
    // not the vector's size.
    Bytes want(cap + 1), got(cap + 1);
    size_t want_len = 0, got_len = 0;
    const bool ok = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), want.data(),
                                            &want_len, cap) == LZMA_OK;
    const int rc = xz_compress_pieces(in.data(), in.size(), got.data(), cap, &got_len, preset, {record, seen});
    // Every failure of the single call maps to -1, so lack of room and a bad preset look the same
    // here.
    EXPECT_EQ(rc, ok ? 0 : -1);
    if (!ok) {
        EXPECT_EQ(got_len, 0u);
        return false;
    }
    want.resize(want_len);
    got.resize(got_len);
    // Both vectors were cut to their reported lengths first, so this compares length as well as
    // content.
    EXPECT_EQ(got, want);
    return true;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// The COLT1 text of a generated table: ids, dates, names, amounts.
Bytes table_text(int rows) {
    static const char* const NAMES[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    std::mt19937 rng(7);
    std::string csv = "id,date,name,amount\n";
    for (int r = 0; r < rows; ++r) {
        // Month and day carry no leading zero, so a row reads like 100000,2024-5-17,delta,4821.7.
        csv += std::to_string(100000 + r) + ",2024-" + std::to_string(1 + rng() % 12) + "-" +
               std::to_string(1 + rng() % 28) + "," + NAMES[rng() % 6] + "," + std::to_string(rng() % 100000) +
               "." + std::to_string(rng() % 100) + "\n";
    }
    ByteBuffer text{};
    const char* message = nullptr;
    EXPECT_EQ(colt1_encode(bytes(csv), csv.size(), &text, &message), 0);
    // The encoder's buffer belongs to the caller, so its bytes are copied out before the free.
    Bytes b(text.data, text.data + text.len);
    std::free(text.data);
    return b;
}

TEST(XzPieces, SameBytesAsSingleCall) {
    const Bytes table = table_text(6000);
    const std::string text = "a,b\n1,2\n";
    // A stored LZMA2 chunk holds at most 64 KiB: 65536 random bytes fit in one, 65537 need a
    // second, and 200 KiB needs at least four.
    struct Case {
        const char* name;
        Bytes in;
    } cases[] = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"small text", Bytes(text.begin(), text.end())},
        {"a table", table},
        {"random bytes: stored chunks", random_bytes(200 << 10, 1)},
        {"random bytes of exactly one stored chunk", random_bytes(1 << 16, 2)},
        {"random bytes of one chunk and one byte", random_bytes((1 << 16) + 1, 3)},
    };
    for (const Case& c : cases) {
        for (uint32_t level = 0; level <= 10; ++level) {
            // Level 10 is only this loop's name for preset 9 with the extreme flag; the encoders
            // are never given 10 here.
            const uint32_t preset = level == 10 ? 9 | LZMA_PRESET_EXTREME : level;
            SCOPED_TRACE(std::string(c.name) + ", preset " + std::to_string(level == 10 ? 9 : level) +
                         (level == 10 ? "e" : ""));
            Seen seen;
            // The bound covers the worst case, so lack of room cannot be the reason for a failure.
            EXPECT_TRUE(same_stream(c.in, preset, lzma_stream_buffer_bound(c.in.size()), &seen));
            // Progress only rises and never passes the input.
            for (size_t i = 0; i < seen.done.size(); ++i) {
                EXPECT_LE(seen.done[i], c.in.size());
                if (i > 0) {
                    EXPECT_LE(seen.done[i - 1], seen.done[i]);
                }
            }
        }
    }
}

TEST(XzPieces, LongInputInManyPieces) {
    // Several LZMA2 chunks of each kind and many pieces, told as they go.
    const Bytes table = table_text(120000);
    // The chunk and progress checks need a long input. An LZMA2 chunk covers at most 2 MiB of
    // input, so more than 3 MiB takes at least two.
    ASSERT_GT(table.size(), size_t{3} << 20);
    Seen seen;
    EXPECT_TRUE(same_stream(table, 0, lzma_stream_buffer_bound(table.size()), &seen));
    // Counted before the second encode adds its own reports to the same Seen. An encoder that
    // reported only at the end would give one.
    EXPECT_GE(seen.done.size(), 8u);
    Bytes mixed = table;
    const Bytes noise = random_bytes(3 << 20, 4);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    EXPECT_TRUE(same_stream(mixed, 1, lzma_stream_buffer_bound(mixed.size()), &seen));
}

TEST(XzPieces, TooLittleRoomFailsAsSingleCall) {
    for (const Bytes& in : {table_text(3000), random_bytes(70000, 5), Bytes{}}) {
        SCOPED_TRACE(in.size());
        Seen seen;
        Bytes out(lzma_stream_buffer_bound(in.size()));
        size_t exact = 0;
        ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &exact,
                                          out.size()),
                  LZMA_OK);
        // An empty .xz stream already takes 32 bytes, so exact - 5 cannot wrap below zero. The
        // result is ignored because same_stream itself checks that both encoders agree.
        for (size_t cap : {size_t{0}, size_t{24}, size_t{25}, exact - 5, exact - 1, exact, exact + 3})
            same_stream(in, 6, cap, &seen);
        // Agreement alone would also hold if both encoders failed at every size, so these two
        // calls pin the limit: exact fits, one byte less does not.
        EXPECT_TRUE(same_stream(in, 6, exact, &seen));
        EXPECT_FALSE(same_stream(in, 6, exact - 1, &seen));
    }
}

TEST(XzPieces, UnknownPresetFails) {
    Seen seen;
    // Preset levels end at 9. The stream for one byte fits in 100 bytes, so the preset is what
    // fails.
    EXPECT_FALSE(same_stream({'x'}, 10, 100, &seen));
}

} // namespace
