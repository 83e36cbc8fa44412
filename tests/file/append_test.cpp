// Appending (file/append.h) and the rule of what may be appended to
// (container/member_join.h): the old bytes then the new ones under the name,
// or the old file as it was; appenders in turn; a FIFO written as "wb"
// writes it; a file whose members would not join into one table refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "colt1/colt1.h"
#include "container/member_join.h"
#include "file/append.h"
#include "test_support.h"

namespace {

int join_whole(const std::string& file, bool more, int* ending) {
    XzMemory src{bytes(file), file.size()};
    return member_join_whole(XzReadAt{xz_read_memory, &src}, file.size(), UINT64_MAX, more, ending);
}

// The check an appender gives: the rule on the file (the old one to be
// followed by more, the whole new one as it stands).
int check_rule(void* ctx, int fd, uint64_t len, uint64_t old_len) {
    auto* seen = static_cast<int*>(ctx);
    std::string file(len, '\0');
    if (len > 0 && pread(fd, file.data(), len, 0) != static_cast<ssize_t>(len)) return MEMBER_JOIN_READ;
    ++*seen;
    return join_whole(file, len == old_len, nullptr);
}

int append_all(const std::string& path, const std::string& data, int* seen, FileError* err) {
    Append a{};
    if (append_open(&a, path.c_str(), nullptr, AppendCheck{check_rule, seen, nullptr}, err) != 0) return -1;
    if (append_write(&a, bytes(data), data.size(), err) != 0) return -1;
    return append_finish(&a, err);
}

const std::string LF1 = "id,v\n1,a\n", LF2 = "2,b\n3,c\n", CRLF = "4,d\r\n", OPEN = "5,e";

} // namespace

// (the members' tables, more members to follow, the rule's answer, the ending)
struct JoinCase {
    const char* name;
    std::vector<std::string> tables;
    bool more;
    int status;
    int ending;
};

TEST(MemberJoin, TheRuleOverAFileOfMembers) {
    const JoinCase cases[] = {
        {"LF after LF", {LF1, LF2}, false, MEMBER_JOIN_OK, 0},
        {"CR LF alone", {CRLF}, true, MEMBER_JOIN_OK, 1},
        {"CR LF after LF", {LF1, CRLF}, false, MEMBER_JOIN_MIXED, -1},
        {"LF after CR LF", {CRLF, LF1}, false, MEMBER_JOIN_MIXED, -1},
        {"a last row without its end", {LF1, OPEN}, false, MEMBER_JOIN_OK, 0},
        {"rows after a row without its end", {OPEN, LF1}, false, MEMBER_JOIN_UNENDED, -1},
        {"more after a row without its end", {LF1, OPEN}, true, MEMBER_JOIN_UNENDED, -1},
        {"CR LF after an empty table", {"", CRLF}, false, MEMBER_JOIN_OK, 1},
        {"one row without its end says nothing of the ending", {CRLF, OPEN}, false, MEMBER_JOIN_OK, 1},
    };
    for (const JoinCase& c : cases) {
        std::string file;
        for (const std::string& t : c.tables) file += container_of(t);
        int ending = 9;
        EXPECT_EQ(join_whole(file, c.more, &ending), c.status) << c.name;
        if (c.status == MEMBER_JOIN_OK) {
            EXPECT_EQ(ending, c.ending) << c.name;
        }
    }
    const std::string one = container_of(LF1);
    EXPECT_EQ(join_whole("id,v\n", false, nullptr), MEMBER_JOIN_HEADER);
    EXPECT_EQ(join_whole(one + "x", false, nullptr), MEMBER_JOIN_CORRUPT);
    EXPECT_EQ(join_whole("", true, nullptr), MEMBER_JOIN_OK) << "an empty file may be appended to";
    EXPECT_STREQ(member_join_text(MEMBER_JOIN_MIXED), MSG_MIXED_ENDINGS);
}

TEST(Append, TheOldBytesThenTheNewOnesOrTheOldFile) {
    const std::string dir = make_temp_dir(), p = dir + "/t.narvo";
    const std::string a = container_of(LF1), b = container_of(LF2);
    write_file(p, a);
    chmod(p.c_str(), 0640);
    struct stat before {};
    stat(p.c_str(), &before);
    int seen = 0;
    FileError err{};
    ASSERT_EQ(append_all(p, b, &seen, &err), 0);
    EXPECT_EQ(read_file(p), a + b);
    EXPECT_EQ(seen, 2) << "the old file at open, the whole new one before publishing";
    struct stat after {};
    stat(p.c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "the old file's mode is kept";
    EXPECT_NE(after.st_ino, before.st_ino) << "the new file took the name whole";

    // Abandoned, a refused old file, a refused result: the file as it was.
    Append ab{};
    ASSERT_EQ(append_open(&ab, p.c_str(), nullptr, AppendCheck{check_rule, &seen, nullptr}, &err), 0);
    ASSERT_EQ(append_write(&ab, bytes(b), b.size(), &err), 0);
    append_abandon(&ab);
    EXPECT_EQ(read_file(p), a + b);
    const std::string crlf = container_of(CRLF);
    EXPECT_EQ(append_all(p, crlf, &seen, &err), -1);
    EXPECT_EQ(err.what, FILE_FAIL_REFUSED);
    EXPECT_EQ(err.code, MEMBER_JOIN_MIXED);
    EXPECT_EQ(read_file(p), a + b);
    const std::string q = dir + "/open.narvo";
    write_file(q, container_of(OPEN));
    EXPECT_EQ(append_all(q, b, &seen, &err), -1);
    EXPECT_EQ(err.code, MEMBER_JOIN_UNENDED) << "refused at open, before any work";
    EXPECT_EQ(read_file(q), container_of(OPEN));

    // A missing file is created; the folder holds nothing else afterwards.
    const std::string m = dir + "/new.narvo";
    ASSERT_EQ(append_all(m, a, &seen, &err), 0);
    EXPECT_EQ(read_file(m), a);
    char text[256];
    file_error_text(FileError{FILE_FAIL_REFUSED, 0, "x", nullptr}, text, sizeof text);
    EXPECT_STREQ(text, "cannot append to x");
}

TEST(Append, TwoAppendersOnAMissingFileBothSucceed) {
    const std::string dir = make_temp_dir(), p = dir + "/t.narvo";
    const std::string a = container_of(LF1), b = container_of(LF2);
    // The first opens the missing name, the second too; the first is
    // published first, so the second's bytes must follow it.
    int seen = 0;
    FileError err{};
    Append first{}, second{};
    ASSERT_EQ(append_open(&first, p.c_str(), nullptr, AppendCheck{check_rule, &seen, nullptr}, &err), 0);
    ASSERT_EQ(append_open(&second, p.c_str(), nullptr, AppendCheck{check_rule, &seen, nullptr}, &err), 0);
    ASSERT_EQ(append_write(&first, bytes(a), a.size(), &err), 0);
    ASSERT_EQ(append_write(&second, bytes(b), b.size(), &err), 0);
    ASSERT_EQ(append_finish(&first, &err), 0);
    ASSERT_EQ(append_finish(&second, &err), 0) << err.what;
    EXPECT_EQ(read_file(p), a + b);
}

TEST(Append, AppendersOnAnExistingFileTakeTurns) {
    const std::string dir = make_temp_dir(), p = dir + "/t.narvo";
    const std::string a = container_of(LF1), b = container_of(LF2);
    write_file(p, a);
    int seen = 0;
    FileError err{};
    Append first{};
    ASSERT_EQ(append_open(&first, p.c_str(), nullptr, AppendCheck{check_rule, &seen, nullptr}, &err), 0);
    std::atomic<bool> second_open{false};
    std::atomic<int> second_rc{1};
    std::thread other([&] {
        int s = 0;
        FileError e{};
        Append second{};
        // Waits for the lock of the first, then finds the file it published.
        if (append_open(&second, p.c_str(), nullptr, AppendCheck{check_rule, &s, nullptr}, &e) != 0) return;
        second_open = true;
        if (append_write(&second, bytes(b), b.size(), &e) != 0) return;
        second_rc = append_finish(&second, &e);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_open) << "the second appender waits for the first";
    ASSERT_EQ(append_write(&first, bytes(b), b.size(), &err), 0);
    ASSERT_EQ(append_finish(&first, &err), 0);
    other.join();
    EXPECT_EQ(second_rc, 0);
    EXPECT_EQ(read_file(p), a + b + b);
}

TEST(Append, AFifoIsWrittenAsOpenedOnceItHasAReader) {
    const std::string dir = make_temp_dir(), p = dir + "/fifo";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const std::string a = container_of(LF1);
    std::string got;
    std::thread reader([&] {
        const int fd = open(p.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        close(fd);
    });
    int seen = 0;
    FileError err{};
    ASSERT_EQ(append_all(p, a, &seen, &err), 0);
    reader.join();
    EXPECT_EQ(got, a) << "every byte reached the reader";
    EXPECT_EQ(seen, 0) << "a pipe is not checked";
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
