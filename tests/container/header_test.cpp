/*
 * Holds the container header's byte layout from both sides: a table of byte strings goes through
 * the parser, and a written header is compared with the bytes expected of it. Both tests take
 * header_bytes as their model of the layout, so the writer is also checked against one literal
 * that does not come from that helper.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "container/container.h"
#include "test_support.h"

namespace {

// The sizes, preset and extreme are compared only when rc is 0; the zeros in refused rows are
// filler.
struct HeaderCase {
    std::string bytes;
    int rc;
    uint64_t original, transposed;
    int preset, extreme;
};

TEST(ContainerHeader, ParseTable) {
    const std::string valid = header_bytes("NARVO001", 900, 931, 9, 1);
    const HeaderCase cases[] = {
        {valid, 0, 900, 931, 9, 1},
        {valid + "payload", 0, 900, 931, 9, 1},
        {valid.substr(0, 25), -1, 0, 0, 0, 0},
        {"", -1, 0, 0, 0, 0},
        {header_bytes("NARVO002", 1, 2, 6, 0), -1, 0, 0, 0, 0},
        {header_bytes("narvo001", 1, 2, 6, 0), -1, 0, 0, 0, 0},
        {header_bytes("NARVO001", 1, 2, 10, 0), -1, 0, 0, 0, 0},
        {header_bytes("NARVO001", 1, 2, 255, 0), -1, 0, 0, 0, 0},
        {header_bytes("NARVO001", 1, 2, 6, 2), -1, 0, 0, 0, 0},
        {header_bytes("NARVO001", 1, 2, 0, 0), 0, 1, 2, 0, 0},
        {header_bytes("NARVO001", UINT64_MAX, UINT64_MAX, 6, 1), 0, UINT64_MAX, UINT64_MAX, 6, 1},
        {header_bytes("NARVO001", 0x0102030405060708ull, 0x1112131415161718ull, 3, 0), 0, 0x0102030405060708ull,
         0x1112131415161718ull, 3, 0},
    };
    for (const HeaderCase& c : cases) {
        // No accepted row expects a 7, so a field the parser leaves unwritten shows up as a
        // mismatch.
        ContainerHeader h{7, 7, 7, 7};
        int rc = parse_container_header(bytes(c.bytes), c.bytes.size(), &h);
        EXPECT_EQ(rc, c.rc) << show(c.bytes);
        if (rc == 0) {
            EXPECT_EQ(h.original_size, c.original);
            EXPECT_EQ(h.transposed_size, c.transposed);
            EXPECT_EQ(h.preset, c.preset);
            EXPECT_EQ(h.extreme, c.extreme);
        }
    }
}

TEST(ContainerHeader, WritesLittleEndianLayout) {
    unsigned char out[CONTAINER_HEADER_SIZE];
    write_container_header(ContainerHeader{1, 0x0102030405060708ull, 9, 1}, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), header_bytes("NARVO001", 1, 0x0102030405060708ull, 9, 1));
    // The explicit length is needed: a string built from the literal alone would end at its first
    // NUL, after one byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 8, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
}

} // namespace
