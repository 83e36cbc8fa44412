#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "test_support.h"

namespace {

constexpr size_t MiB = size_t{1} << 20;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(HugePages, FloorTable) {
    const uintptr_t cases[][2] = {
        {0, 0},
        {1, 0},
        {2 * MiB - 1, 0},
        {2 * MiB, 2 * MiB},
        {2 * MiB + 1, 2 * MiB},
        {7 * MiB, 6 * MiB},
        {UINTPTR_MAX, UINTPTR_MAX - (2 * MiB - 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addr(huge_page_floor(reinterpret_cast<const void*>(c[0]))), c[1]) << c[0];
    }
}

// Below 1 MiB a block is plain malloc; from 1 MiB on it is whole 2 MiB pages.
TEST(HugePages, LargeBlocksAreAligned) {
    for (size_t n : {size_t{0}, size_t{100}, MiB - 1, MiB, 3 * MiB + 5}) {
        auto* p = static_cast<unsigned char*>(alloc_large(n));
        ASSERT_NE(p, nullptr) << n;
        if (n >= MiB) {
            EXPECT_EQ(addr(p) % (2 * MiB), 0u) << n;
        }
        std::memset(p, 0x5a, n == 0 ? 1 : n);
        std::free(p);
    }
    EXPECT_EQ(alloc_large(SIZE_MAX - MiB), nullptr); // rounding up would wrap
}

// Only the whole 2 MiB pages inside the range are handed back (and read as
// zeros); the bytes around them keep their values. The hint changes nothing.
TEST(HugePages, ReleaseTakesWholePagesInside) {
    const size_t n = 8 * MiB;
    auto* p = static_cast<unsigned char*>(alloc_large(n));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, n);
    advise_huge_pages(p + 1, n - 1);
    release_pages(p + 1, 5 * MiB); // [p + 1, p + 5 MiB + 1): the page at 2 MiB only
    size_t zeros_from = n, zeros_to = 0, bad = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == 0) {
            zeros_from = std::min(zeros_from, i);
            zeros_to = i + 1;
        } else if (p[i] != 0xab) {
            ++bad;
        }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(zeros_from, 2 * MiB);
    EXPECT_EQ(zeros_to, 4 * MiB);
    release_pages(p + 4 * MiB + 1, 2 * MiB); // holds no whole page
    EXPECT_EQ(p[4 * MiB + 1], 0xab);
    EXPECT_EQ(p[6 * MiB - 1], 0xab);
    std::free(p);
}

// Released pages of a private file mapping fault back in from the file.
TEST(HugePages, ReleasedFileMappingReadsTheFile) {
    const std::string path = make_temp_dir() + "/m";
    std::string data(6 * MiB, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    write_file(path, data);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* m = mmap(nullptr, data.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(std::memcmp(m, data.data(), data.size()), 0);
    release_pages(m, data.size()); // at least one whole 2 MiB page lies inside
    EXPECT_EQ(std::memcmp(m, data.data(), data.size()), 0);
    munmap(m, data.size());
    std::remove(path.c_str());
}

} // namespace
