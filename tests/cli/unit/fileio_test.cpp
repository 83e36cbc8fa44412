#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/fatal.h"
#include "cli/fileio.h"
#include "test_support.h"

namespace {

class FileIo : public testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

using FileIoDeathTest = FileIo;

TEST_F(FileIo, LoadsEmptyFileAsFreeableBuffer) {
    write_file(path("empty"), "");
    uint64_t len = 99;
    unsigned char* data = load_file(path("empty").c_str(), &len);
    EXPECT_EQ(len, 0u);
    EXPECT_NE(data, nullptr);
    std::free(data);
}

TEST_F(FileIo, LoadsBytesUnchanged) {
    std::string content("a\r\nb\0c\n", 7);
    write_file(path("f"), content);
    uint64_t len = 0;
    unsigned char* data = load_file(path("f").c_str(), &len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), content);
    std::free(data);
}

TEST_F(FileIo, LoneDashIsAnOrdinaryName) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    save_file("-", reinterpret_cast<const unsigned char*>("xyz"), 3, 0);
    uint64_t len = 0;
    unsigned char* data = load_file("-", &len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), "xyz");
    std::free(data);
    EXPECT_EQ(read_file(path("-")), "xyz");
}

TEST_F(FileIoDeathTest, MissingInput) {
    std::string p = path("missing.csv");
    EXPECT_EXIT(
        {
            uint64_t len;
            load_file(p.c_str(), &len);
        },
        testing::ExitedWithCode(1), literal_regex("narvo: cannot open " + p + ": " + std::strerror(ENOENT) + "\n"));
}

TEST_F(FileIoDeathTest, DirectoryAsInputCannotBeRead) {
    EXPECT_EXIT(
        {
            uint64_t len;
            load_file(dir.c_str(), &len);
        },
        testing::ExitedWithCode(1), literal_regex("narvo: cannot read " + dir + "\n"));
}

// The size is judged before anything is read, so a sparse file of 2^31 bytes
// costs no disk space and no reading.
TEST_F(FileIoDeathTest, RefusesFileOf2To31BytesBySize) {
    std::string p = path("big");
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
    close(fd);
    EXPECT_EXIT(
        {
            uint64_t len;
            load_file(p.c_str(), &len);
        },
        testing::ExitedWithCode(1), literal_regex("narvo: " + p + ": bad size\n"));
}

TEST_F(FileIo, SavesEmptyDataWithNullPointer) {
    save_file(path("out").c_str(), nullptr, 0, 0);
    struct stat st;
    ASSERT_EQ(stat(path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    write_file(path("old"), "old contents");
    save_file(path("old").c_str(), nullptr, 0, 1);
    EXPECT_EQ(read_file(path("old")), "");
}

TEST_F(FileIo, ForceReplacesExistingFileEntirely) {
    write_file(path("out"), "a much longer old content");
    save_file(path("out").c_str(), reinterpret_cast<const unsigned char*>("new"), 3, 1);
    EXPECT_EQ(read_file(path("out")), "new");
}

struct Existing {
    const char* name;
    void (*make)(const std::string& path);
};

const Existing EXISTING[] = {
    {"empty file", [](const std::string& p) { write_file(p, ""); }},
    {"file", [](const std::string& p) { write_file(p, "keep me"); }},
    {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    {"dangling link", [](const std::string& p) { ASSERT_EQ(symlink((p + "-target").c_str(), p.c_str()), 0); }},
};

// Without -f anything under the name is refused and left as it was; a
// dangling symbolic link in particular is not followed to create its target.
TEST_F(FileIoDeathTest, ExistingOutputRefusedWithoutForce) {
    for (const Existing& e : EXISTING) {
        std::string p = path(std::string("out-") + e.name);
        e.make(p);
        struct stat before;
        ASSERT_EQ(lstat(p.c_str(), &before), 0);
        EXPECT_EXIT(save_file(p.c_str(), reinterpret_cast<const unsigned char*>("new"), 3, 0),
                    testing::ExitedWithCode(1), literal_regex("narvo: " + p + " already exists (use -f to overwrite)\n"))
            << e.name;
        struct stat after;
        ASSERT_EQ(lstat(p.c_str(), &after), 0);
        EXPECT_EQ(before.st_mode, after.st_mode) << e.name;
        EXPECT_EQ(before.st_size, after.st_size) << e.name;
        EXPECT_NE(access((p + "-target").c_str(), F_OK), 0) << e.name;
    }
    EXPECT_EQ(read_file(path("out-file")), "keep me");
}

TEST_F(FileIoDeathTest, ForceOnDirectoryCannotOpen) {
    std::string p = path("d");
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    EXPECT_EXIT(save_file(p.c_str(), reinterpret_cast<const unsigned char*>("x"), 1, 1), testing::ExitedWithCode(1),
                literal_regex("narvo: cannot open " + p + " for writing: " + std::strerror(EISDIR) + "\n"));
}

TEST_F(FileIoDeathTest, MissingDirectoryCannotOpen) {
    std::string p = path("no/such/out");
    EXPECT_EXIT(save_file(p.c_str(), reinterpret_cast<const unsigned char*>("x"), 1, 0), testing::ExitedWithCode(1),
                literal_regex("narvo: cannot open " + p + " for writing: " + std::strerror(ENOENT) + "\n"));
}

// A failed write leaves no file that the command itself created, and never
// touches what was there before (/dev/full stays a device).
TEST_F(FileIoDeathTest, FailedWriteToDeviceLeavesItAlone) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EXIT(save_file("/dev/full", reinterpret_cast<const unsigned char*>("x"), 1, 1), testing::ExitedWithCode(1),
                literal_regex("narvo: cannot write /dev/full\n"));
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// With the file size limited, the write fails part way: a file the call
// created is removed, a file that existed before (-f) is kept.
void write_with_size_limit(const std::string& p, int force) {
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit also applies to the file that takes the diagnostic, so it
    // leaves room for that line but not for the megabyte being saved.
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 64 << 10;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string data(1 << 20, 'x');
    save_file(p.c_str(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), force);
}

TEST_F(FileIoDeathTest, FailedWriteRemovesOnlyCreatedFile) {
    std::string created = path("created");
    EXPECT_EXIT(write_with_size_limit(created, 0), testing::ExitedWithCode(1),
                literal_regex("narvo: cannot write " + created + "\n"));
    EXPECT_NE(access(created.c_str(), F_OK), 0);

    std::string created_forced = path("created-forced");
    EXPECT_EXIT(write_with_size_limit(created_forced, 1), testing::ExitedWithCode(1),
                literal_regex("narvo: cannot write " + created_forced + "\n"));
    EXPECT_NE(access(created_forced.c_str(), F_OK), 0);

    std::string existing = path("existing");
    write_file(existing, "old");
    EXPECT_EXIT(write_with_size_limit(existing, 1), testing::ExitedWithCode(1),
                literal_regex("narvo: cannot write " + existing + "\n"));
    EXPECT_EQ(access(existing.c_str(), F_OK), 0);
}

// A diagnostic reaches standard error in one write, so the lines of
// processes that share it (xargs -P) never mix. Standard error is a
// message socket here: every write arrives as one message.
TEST(FatalLine, OneWritePerDiagnostic) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const std::string path(3000, 'p'); // a long path, beyond any small buffer
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[0]);
        dup2(sv[1], STDERR_FILENO);
        fail_fatal("%s already exists (use -f to overwrite)", path.c_str());
    }
    close(sv[1]);
    std::string first(8192, '\0');
    ssize_t n = recv(sv[0], first.data(), first.size(), 0);
    ASSERT_GT(n, 0);
    first.resize(static_cast<size_t>(n));
    char more;
    EXPECT_EQ(recv(sv[0], &more, 1, 0), 0); // nothing after the one message
    int status = 0;
    waitpid(pid, &status, 0);
    close(sv[0]);
    EXPECT_EQ(first, "narvo: " + path + " already exists (use -f to overwrite)\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

} // namespace
