// The file layer on its own, as the Python module uses it: every outcome is
// a status and an error record, nothing is printed, the process goes on, and
// no signal handler is installed by it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file_error.h"
#include "file/hooks.h"
#include "file/output_file.h"
#include "test_support.h"

namespace {

class FileLayer : public testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

std::string text_of(const FileError& err) {
    std::string s(file_error_text(err, nullptr, 0), '\0');
    file_error_text(err, s.data(), s.size() + 1);
    return s;
}

const unsigned char* bytes_of(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Each refusal comes back with the program's message and its errno; the
// folder is as it was.
TEST_F(FileLayer, RefusalsAreStatusesWithTheProgramsMessages) {
    write_file(path("old"), "old");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int force;
        FileFailure what;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {path("old"), 0, FILE_FAIL_EXISTS, EEXIST, path("old") + " already exists (use -f to overwrite)"},
        {path("no/x"), 1, FILE_FAIL_OPEN, ENOENT,
         "cannot open " + path("no/x") + " for writing: " + std::strerror(ENOENT)},
        {path("dir"), 1, FILE_FAIL_OPEN, EISDIR, "cannot open " + path("dir") + " for writing: " + std::strerror(EISDIR)},
        {path("old/x"), 1, FILE_FAIL_OPEN, ENOTDIR,
         "cannot open " + path("old/x") + " for writing: " + std::strerror(ENOTDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OutputFile out;
        FileError err{};
        EXPECT_EQ(outfile_open(&out, c.path.c_str(), c.force, nullptr, nullptr, &err), -1);
        EXPECT_EQ(err.what, c.what);
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(text_of(err), c.message);
    }
    EXPECT_EQ(read_file(path("old")), "old");
}

// A message is never cut, however long the path.
TEST_F(FileLayer, LongPathMessageIsWhole) {
    const std::string p = path(std::string(5000, 'n'));
    OutputFile out;
    FileError err{};
    ASSERT_EQ(outfile_open(&out, p.c_str(), 0, nullptr, nullptr, &err), -1);
    EXPECT_EQ(text_of(err), "cannot open " + p + " for writing: " + std::strerror(ENAMETOOLONG));
}

// Without hooks (as inside Python) an output is written, finished or
// abandoned, and no signal's action changes. Runs in a child, where no
// earlier test has given the layer the program's hooks; exits 0 when all
// held.
[[noreturn]] void write_without_hooks(const std::string& dir) {
    file_set_hooks(nullptr);
    struct sigaction before {};
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &before);
    const std::string fresh = dir + "/new", old = dir + "/old";
    OutputFile out;
    FileError err{};
    bool ok = outfile_open(&out, fresh.c_str(), 0, nullptr, nullptr, &err) == 0 &&
              outfile_write(&out, bytes_of("abc"), 3, &err) == 0 && outfile_finish(&out, &err) == 0;
    write_file(old, "old");
    OutputFile dropped;
    ok = ok && outfile_open(&dropped, old.c_str(), 1, nullptr, nullptr, &err) == 0 &&
         outfile_write(&dropped, bytes_of("new"), 3, &err) == 0;
    outfile_abandon(&dropped);
    outfile_abandon(&dropped); // harmless again
    sigaction(SIGTERM, nullptr, &after);
    ok = ok && before.sa_handler == after.sa_handler && read_file(fresh) == "abc" && read_file(old) == "old";
    std::_Exit(ok ? 0 : 3);
}

using FileLayerDeathTest = FileLayer;

TEST_F(FileLayerDeathTest, WritesWithoutInstallingHandlers) {
    EXPECT_EXIT(write_without_hooks(dir), testing::ExitedWithCode(0), "");
}

// A failed write is reported as "cannot write" and drops the output.
TEST_F(FileLayer, FailedWriteDropsTheOutput) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    OutputFile out;
    FileError err{};
    ASSERT_EQ(outfile_open(&out, "/dev/full", 1, nullptr, nullptr, &err), 0);
    EXPECT_EQ(outfile_write(&out, bytes_of("x"), 1, &err), -1);
    EXPECT_EQ(err.what, FILE_FAIL_WRITE);
    EXPECT_EQ(err.code, ENOSPC);
    EXPECT_EQ(text_of(err), "cannot write /dev/full");
    outfile_abandon(&out);
}

} // namespace
