/*
 * Exercises write_all on an unlinked temporary file, on pipes, on /dev/full where there is one,
 * and on a descriptor number taken to be closed. An offset of -1 writes at the file position and
 * moves it, while any other offset places the bytes there and leaves the position alone. Success
 * is 0; failure is -1 with errno as the failing call set it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file/write_all.h"

namespace {

std::string read_fd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t r;
    // Rewinds first, so the whole file comes back whatever position the writes left.
    lseek(fd, 0, SEEK_SET);
    while ((r = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
    return s;
}

TEST(WriteAll, AppendsWhereTheFileStandsOrPlacesAtAnOffset) {
    char name[] = "/tmp/narvo-write-all-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and no name stays in /tmp when a later assertion
    // ends the test.
    unlink(name);
    ASSERT_EQ(write_all(fd, "abcdef", 6, -1), 0);
    ASSERT_EQ(write_all(fd, "XY", 2, 2), 0);   // placed: the position stays at 6
    ASSERT_EQ(write_all(fd, "gh", 2, -1), 0);  // so this lands after "f"
    ASSERT_EQ(write_all(fd, "Z", 1, 10), 0);   // beyond the end: the gap reads as zeros
    ASSERT_EQ(write_all(fd, nullptr, 0, -1), 0);
    EXPECT_EQ(read_fd(fd), std::string("abXYefgh\0\0Z", 11));
    close(fd);
}

TEST(WriteAll, ReportsTheFailureOfTheCall) {
    struct Case {
        const char* what;
        int fd;
        int64_t offset;
        int err;
    };
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const Case cases[] = {
        {"closed descriptor", 1000, -1, EBADF},
        {"full device", full, -1, ENOSPC},
        {"offset on a pipe", pipe_fds[1], 0, ESPIPE},
    };
    for (const Case& c : cases) {
        if (c.fd < 0) continue; // no /dev/full here
        errno = 0;
        EXPECT_EQ(write_all(c.fd, "x", 1, c.offset), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    if (full >= 0) close(full);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(WriteAll, PipeReceivesEveryByteInOrder) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data(40000, '\0'); // less than a pipe holds, so the write never waits for the reader
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(write_all(fds[1], data.data(), data.size(), -1), 0);
    // Without this close the loop below would block after the last byte instead of reading 0.
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
    close(fds[0]);
    EXPECT_EQ(got, data);
}

} // namespace
