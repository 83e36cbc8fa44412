// A stream measured from its end: where it starts and what it decodes to,
// for one block and many, after other bytes; every kind of end that is not
// a whole stream refused, and the reader's failure passed on.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

#include "container/xz_index.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Compresses the text as one stream that starts a new block every `block_size` input bytes, so the
// tests choose the block count through the text's length.
Bytes xz_of(const std::string& text, uint64_t block_size) {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_mt mt{};
    mt.threads = 2;
    mt.block_size = block_size;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    EXPECT_EQ(lzma_stream_encoder_mt(&s, &mt), LZMA_OK);
    // The bound is liblzma's for a single-block stream; the extra 1024 bytes leave room for the
    // headers, checks and index records of the few more blocks used here.
    Bytes out(lzma_stream_buffer_bound(text.size()) + 1024);
    s.next_in = reinterpret_cast<const uint8_t*>(text.data());
    s.avail_in = text.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // One call is enough: no timeout is set and the output has room, so the encoder returns only
    // when the stream is complete.
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

std::string text_of(size_t n) {
    std::string t;
    for (size_t i = 0; t.size() < n; ++i) t += std::to_string(i * 7919 % 100003) + ",";
    t.resize(n);
    return t;
}

TEST(XzIndex, SizesOfStreamsAfterOtherBytes) {
    struct Case {
        size_t text;
        uint64_t block;
        uint64_t blocks;
    };
    // An empty text makes a stream with no block at all; 100000 bytes in blocks of 30000 make
    // three full blocks and one of 10000.
    for (const Case& c : {Case{0, 1 << 20, 0}, Case{1, 1 << 20, 1}, Case{100000, 1 << 20, 1}, Case{100000, 30000, 4}}) {
        const Bytes xz = xz_of(text_of(c.text), c.block);
        Bytes file = {'a', 'b', 'c'};
        file.insert(file.end(), xz.begin(), xz.end());
        XzStreamSizes got{};
        ASSERT_EQ(xz_stream_sizes_in(file.data(), file.size(), UINT64_MAX, &got), XZ_INDEX_OK) << c.text;
        // The three bytes put in front are not part of the stream, so it starts at offset 3.
        EXPECT_EQ(got.start, 3u);
        EXPECT_EQ(got.uncompressed, c.text);
        EXPECT_EQ(got.blocks, c.blocks);
    }
}

TEST(XzIndex, EndsThatAreNotAWholeStreamAreRefused) {
    const Bytes xz = xz_of(text_of(50000), 20000);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Four zero bytes are valid stream padding in the .xz format, but here the stream must end
    // exactly at the last byte.
    Bytes padded = xz;
    padded.insert(padded.end(), 4, 0);
    Bytes appended = xz;
    appended.push_back('x');
    Bytes bad_index = xz;
    // The footer takes the last 12 bytes and the index's CRC32 the 4 before it, so this flips a
    // bit in the second CRC32 byte.
    bad_index[xz.size() - 12 - 3] ^= 0x40; // inside the index (its CRC32 at least)
    Bytes bad_header = xz;
    bad_header[7] ^= 0x01; // the stream header's flags no longer match the footer's
    // Footer and index stay intact, but the sizes they give add up to one byte more than there is.
    Bytes cut(xz.begin() + 1, xz.end());
    // The last 20 bytes hold the whole footer and only 8 bytes of the index.
    const std::vector<Case> cases = {{"padding", padded}, {"appended byte", appended}, {"damaged index", bad_index},
                                     {"damaged header", bad_header}, {"front cut", cut},
                                     {"too short", Bytes(xz.end() - 20, xz.end())}};
    for (const Case& c : cases) {
        XzStreamSizes got{};
        EXPECT_EQ(xz_stream_sizes_in(c.bytes.data(), c.bytes.size(), UINT64_MAX, &got), XZ_INDEX_NOT_STREAM)
            << c.name;
    }
}

TEST(XzIndex, MemoryLimitAndReaderFailure) {
    const Bytes xz = xz_of(text_of(50000), 5000);
    XzStreamSizes got{};
    // Four bytes are too few to decode any index, and the answer must differ from the one for a
    // damaged stream.
    EXPECT_EQ(xz_stream_sizes_in(xz.data(), xz.size(), 4, &got), XZ_INDEX_NO_MEMORY);
    // This reader fails on every call, so only the length of the stream is passed and its bytes
    // are never looked at.
    const XzReadAt failing{[](void*, uint64_t, unsigned char*, size_t) { return -1; }, nullptr};
    EXPECT_EQ(xz_stream_sizes(failing, xz.size(), UINT64_MAX, &got), XZ_INDEX_READ);
}

} // namespace
