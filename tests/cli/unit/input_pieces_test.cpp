// The input read in pieces (cli/input_pieces.h): pieces taken from a long
// buffered rest (the first 2 GiB of a pipe) and from a short one give the
// input's bytes in order, and the rest is kept whole between them.
#include "cli/input_pieces.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

TEST(InputPieces, TakenFromLongAndShortRests) {
    const size_t MiB = size_t{1} << 20;
    const size_t n = 96 * MiB, step = 16 * MiB;
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/t.csv";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, n, f), n);
    std::fclose(f);
    InputReader r = input_reader_open(path.c_str());
    input_reader_fill(&r, n + 1);
    ASSERT_TRUE(r.at_end);
    ASSERT_EQ(r.len, n);
    // Rests of 80, 64 MiB and more are moved to the front; those below stay
    // in a buffer of their own.
    for (size_t at = 0; at < n; at += step) {
        SCOPED_TRACE(at);
        unsigned char* piece = input_reader_take(&r, step);
        EXPECT_EQ(std::memcmp(piece, data.data() + at, step), 0);
        std::free(piece);
        ASSERT_EQ(r.len, n - at - step);
        if (r.len > 0) {
            EXPECT_EQ(std::memcmp(r.buf, data.data() + at + step, r.len), 0);
        }
    }
    input_reader_close(&r);
    std::filesystem::remove_all(dir);
}

} // namespace
