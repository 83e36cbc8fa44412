// How outputs come into being: nothing under the name until the file is
// complete, an old file whole until it is replaced, nothing left behind on
// any failure; each case both with the unnamed file and with the named
// temporary that file systems without O_TMPFILE get.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/fatal.h"
#include "cli/fileio.h"
#include "file/publish.h"
#include "file/publish_seam.h"
#include "test_support.h"

namespace {

// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

const unsigned char* text(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

struct stat status(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// In a death-test child: give up root, so that permissions apply.
void drop_root() {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(99);
}

// In a death-test child: saves "new" over `p` with -f as an unprivileged
// user, then exits 0 (a refusal exits 1 through the fatal path).
[[noreturn]] void force_save_unprivileged(const std::string& p) {
    drop_root();
    save_file(p.c_str(), text("new"), 3, 1);
    std::_Exit(0);
}

// Writes "new" onto `target` with -f; until the output is closed, `watch`
// (the target, or another name of it) still reads `before`, and after it
// reads "new".
void force_new_seen_only_when_closed(const std::string& target, const std::string& watch, const std::string& before) {
    OutputFile out = output_open(target.c_str(), 1, nullptr);
    output_write(&out, text("new"), 3);
    EXPECT_EQ(read_file(watch), before);
    output_close(&out);
    EXPECT_EQ(read_file(watch), "new");
}

// Metadata to inherit: permission bits `mode`, owner and group, no times.
FileMeta meta_of(mode_t mode, uid_t uid, gid_t gid) {
    FileMeta meta{};
    meta.known = true;
    meta.mode = mode;
    meta.uid = uid;
    meta.gid = gid;
    return meta;
}

// The parameter: true when unnamed files are refused (the fallback).
class Publish : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        publish_refuse_unnamed_for_tests(GetParam());
    }
    void TearDown() override {
        publish_refuse_unnamed_for_tests(false);
        std::system(("chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

using PublishDeathTest = Publish;

std::string way_name(const testing::TestParamInfo<bool>& info) { return info.param ? "NamedTemporary" : "Unnamed"; }

INSTANTIATE_TEST_SUITE_P(Ways, Publish, testing::Bool(), way_name);
INSTANTIATE_TEST_SUITE_P(Ways, PublishDeathTest, testing::Bool(), way_name);

// While it is written the output has no name (the fallback's temporary is
// private to its owner); once closed it is the only new name in the folder.
TEST_P(Publish, NamedOnlyWhenComplete) {
    FileMeta meta = file_meta(status(dir));
    meta.known = true;
    meta.mode = 0640;
    OutputFile out = output_open(path("out").c_str(), 0, &meta);
    output_write(&out, text("abc"), 3);
    Names during = entries(dir);
    if (GetParam()) {
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(during[0].rfind(".narvo-", 0), 0u) << during[0];
        EXPECT_EQ(status(path(during[0])).st_mode & 0777, 0600u);
    } else {
        EXPECT_EQ(during, Names{});
    }
    output_close(&out);
    EXPECT_EQ(entries(dir), Names{"out"});
    EXPECT_EQ(read_file(path("out")), "abc");
}

// With nothing to inherit, a new file gets 0666 less the umask, as created
// files always did.
TEST_P(Publish, CreatedModeFollowsTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        mode_t old = umask(mask);
        std::string p = path("m" + std::to_string(mask));
        save_file(p.c_str(), text("x"), 1, 0);
        umask(old);
        EXPECT_EQ(status(p).st_mode & 0777, 0666 & ~mask) << mask;
    }
}

// The old file stays whole (and readable under its name) until the new one
// replaces it at once; the replacement is a new file.
TEST_P(Publish, ForceReplacesInOneStep) {
    write_file(path("out"), "the old contents");
    chmod(path("out").c_str(), 0604);
    ino_t old_inode = status(path("out")).st_ino;
    force_new_seen_only_when_closed(path("out"), path("out"), "the old contents");
    EXPECT_NE(status(path("out")).st_ino, old_inode);
    // Without an input's metadata, the old file's mode carries over.
    EXPECT_EQ(status(path("out")).st_mode & 0777, 0604u);
    EXPECT_EQ(entries(dir), Names{"out"});
}

// The input's permission bits (less set-user-ID, set-group-ID and sticky)
// and times go to the output, with -f too.
TEST_P(Publish, InheritsModeAndTimes) {
    FileMeta meta = file_meta(status(dir));
    meta.known = meta.times = true;
    meta.mode = 07640;
    meta.uid = getuid();
    meta.gid = getgid();
    meta.atime = {1000000000, 5};
    meta.mtime = {981158400, 123456789};
    write_file(path("old"), "old");
    for (const char* name : {"new", "old"}) {
        OutputFile out = output_open(path(name).c_str(), 1, &meta);
        output_write(&out, text("data"), 4);
        output_close(&out);
        struct stat st = status(path(name));
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_mtim.tv_sec, 981158400) << name;
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << name;
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << name;
    }
    EXPECT_EQ(entries(dir), (Names{"new", "old"}));
}

// An input whose group the output cannot get: the group bits fall to what
// everyone else may do, since they were meant for another group.
TEST_P(PublishDeathTest, GroupNotGivenGetsNoMoreThanOthers) {
    chmod(dir.c_str(), 0777);
    std::string p = path("out");
    EXPECT_EXIT(
        {
            drop_root();
            const FileMeta meta = meta_of(0674, 0, 0); // root's group, which this process is not in
            OutputFile out = output_open(p.c_str(), 0, &meta);
            output_close(&out);
            struct stat st {};
            std::_Exit(lstat(p.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// A name that appears while the output is written is not replaced: the
// other file stays, the output is refused and leaves nothing.
TEST_P(PublishDeathTest, NameThatAppearsMeanwhileIsKept) {
    std::string p = path("out");
    EXPECT_EXIT(
        {
            OutputFile out = output_open(p.c_str(), 0, nullptr);
            output_write(&out, text("mine"), 4);
            write_file(p, "theirs");
            output_close(&out);
        },
        testing::ExitedWithCode(1), literal_regex("narvo: " + p + " already exists (use -f to overwrite)\n"));
    EXPECT_EQ(read_file(p), "theirs");
    EXPECT_EQ(entries(dir), Names{"out"});
}

// A write beyond the file size limit is reported (SIGXFSZ does not end the
// process, though it is at its default action here) and leaves nothing; an
// old file given with -f is untouched.
TEST_P(PublishDeathTest, WriteBeyondSizeLimitLeavesNothing) {
    write_file(path("old"), "old");
    for (const char* name : {"new", "old"}) {
        std::string p = path(name);
        EXPECT_EXIT(
            {
                std::signal(SIGXFSZ, SIG_DFL);
                struct rlimit lim;
                lim.rlim_cur = lim.rlim_max = 64 << 10; // room for the diagnostic only
                setrlimit(RLIMIT_FSIZE, &lim);
                std::string data(1 << 20, 'x');
                save_file(p.c_str(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), 1);
            },
            testing::ExitedWithCode(1), literal_regex("narvo: cannot write " + p + "\n"));
    }
    EXPECT_EQ(entries(dir), Names{"old"});
    EXPECT_EQ(read_file(path("old")), "old");
}

// Whatever ends the process before the output is complete, any signal whose
// default action ends it or a fatal error, nothing is left in the folder,
// and the process ends as the signal would have ended it.
TEST_P(PublishDeathTest, InterruptOrFatalErrorLeavesNothing) {
    std::string p = path("out");
    // SIGBUS sent by another process counts too (a sanitizer that handles
    // it itself keeps it).
    struct sigaction bus {};
    sigaction(SIGBUS, nullptr, &bus);
    const bool bus_free = (bus.sa_flags & SA_SIGINFO) == 0 && bus.sa_handler == SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
                    SIGIO, SIGPWR, SIGABRT, SIGBUS, SIGRTMIN + 3, SIGRTMAX}) {
        if (sig == SIGBUS && !bus_free) continue;
        SCOPED_TRACE(strsignal(sig));
        EXPECT_EXIT(
            {
                OutputFile out = output_open(p.c_str(), 0, nullptr);
                output_write(&out, text("part"), 4);
                raise(sig);
                std::_Exit(0);
            },
            testing::KilledBySignal(sig), "");
        EXPECT_EQ(entries(dir), Names{});
    }
    EXPECT_EXIT(
        {
            OutputFile out = output_open(p.c_str(), 0, nullptr);
            output_write(&out, text("part"), 4);
            fail_fatal("out of memory");
        },
        testing::ExitedWithCode(1), literal_regex("narvo: out of memory\n"));
    EXPECT_EQ(entries(dir), Names{});
}

// -f through a symbolic link: the kernel opens the link's end, which is
// written into (same inode, the link kept) only once the output is complete;
// no file is made or renamed anywhere.
TEST_P(Publish, ForceThroughSymbolicLinkWritesItsEnd) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    write_file(path("sub/target"), "old");
    ASSERT_EQ(symlink("sub/target", path("link").c_str()), 0);
    ino_t inode = status(path("sub/target")).st_ino;
    force_new_seen_only_when_closed(path("link"), path("sub/target"), "old");
    EXPECT_TRUE(S_ISLNK(status(path("link")).st_mode));
    EXPECT_EQ(status(path("sub/target")).st_ino, inode);
    EXPECT_EQ(entries(dir), (Names{"link", "sub"}));
    EXPECT_EQ(entries(path("sub")), Names{"target"});
}

// -f onto a file with a second hard link replaces the file under this name
// only; the other name keeps the old bytes.
TEST_P(Publish, ForceOntoHardLinkedFileReplacesThisName) {
    write_file(path("a"), "old contents");
    ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
    ino_t inode = status(path("a")).st_ino;
    force_new_seen_only_when_closed(path("a"), path("a"), "old contents");
    EXPECT_NE(status(path("a")).st_ino, inode);
    EXPECT_EQ(read_file(path("b")), "old contents");
    EXPECT_EQ(status(path("b")).st_ino, inode);
    EXPECT_EQ(entries(dir), (Names{"a", "b"}));
}

// One of the process's own descriptors named as the output is written where
// it stands, appending where it appends; the file is the same one, and
// nothing reaches it before the output is complete.
TEST_P(Publish, OwnDescriptorWrittenWhereItStands) {
    for (int flags : {O_WRONLY | O_APPEND, O_WRONLY}) {
        std::string log = path("log");
        write_file(log, "");
        int fd = open(log.c_str(), flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "header", 6), 6);
        ino_t inode = status(log).st_ino;
        for (const std::string& name : {"/proc/self/fd/" + std::to_string(fd), "/dev/fd/" + std::to_string(fd)}) {
            SCOPED_TRACE(name + ((flags & O_APPEND) != 0 ? " appending" : " at its offset"));
            OutputFile out = output_open(name.c_str(), 1, nullptr);
            output_write(&out, text("new"), 3);
            EXPECT_EQ(read_file(log), "header");
            output_close(&out);
            EXPECT_EQ(read_file(log), "headernew");
            EXPECT_EQ(status(log).st_ino, inode);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 9);
            ASSERT_EQ(ftruncate(fd, 6), 0);
            ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
        }
        close(fd);
        EXPECT_EQ(entries(dir), Names{"log"});
        std::remove(log.c_str());
    }
}

// A folder that takes no new file: a new output is refused when it is
// opened; with -f an existing file that may be written is still replaced,
// in place, as -f always did.
TEST_P(PublishDeathTest, ReadOnlyFolder) {
    chmod(dir.c_str(), 0755);
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    write_file(path("ro/old"), "old");
    chmod(path("ro/old").c_str(), 0666);
    chmod(path("ro").c_str(), 0555);
    std::string p = path("ro/new");
    EXPECT_EXIT(
        {
            drop_root();
            output_open(p.c_str(), 0, nullptr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1),
        literal_regex("narvo: cannot open " + p + " for writing: " + std::strerror(EACCES) + "\n"));
    std::string old = path("ro/old");
    EXPECT_EXIT(force_save_unprivileged(old), testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(old), "new");
    EXPECT_EQ(entries(path("ro")), Names{"old"});
}

// -f keeps the rules of writing into the old file: one this process may not
// write is refused (though the folder would allow a rename), and another
// user's writable file in a sticky folder (/tmp), which may not be renamed
// over, is written into.
TEST_P(PublishDeathTest, ForceKeepsTheRulesOfWriting) {
    chmod(dir.c_str(), 0755);
    ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("sticky").c_str(), 0777), 0);
    chmod(path("open").c_str(), 0777);
    chmod(path("sticky").c_str(), 01777);
    std::string locked = path("open/locked"), shared = path("sticky/shared");
    write_file(locked, "locked");
    chmod(locked.c_str(), 0444);
    write_file(shared, "shared");
    chmod(shared.c_str(), 0666);
    ino_t inode = status(shared).st_ino;
    EXPECT_EXIT(force_save_unprivileged(locked), testing::ExitedWithCode(1),
        literal_regex("narvo: cannot open " + locked + " for writing: " + std::strerror(EACCES) + "\n"));
    EXPECT_EQ(read_file(locked), "locked");
    if (geteuid() == 0) {
        EXPECT_EXIT(force_save_unprivileged(shared), testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_file(shared), "new");
        EXPECT_EQ(status(shared).st_ino, inode);
    }
    EXPECT_EQ(entries(path("open")), Names{"locked"});
    EXPECT_EQ(entries(path("sticky")), Names{"shared"});
}

// The named temporary is private (0600) from its creation, whatever the
// file will get: a new file with nothing to inherit is widened to 0666 less
// the umask only once complete; a replaced file gets its old mode.
TEST_P(Publish, PrivateWhileWritten) {
    write_file(path("old"), "old");
    chmod(path("old").c_str(), 0600);
    const mode_t mask = umask(022);
    for (const char* name : {"new", "old"}) {
        SCOPED_TRACE(name);
        OutputFile out = output_open(path(name).c_str(), 1, nullptr);
        output_write(&out, text("secret"), 6);
        for (const std::string& e : entries(dir))
            if (e.rfind(".narvo-", 0) == 0) {
                EXPECT_EQ(status(path(e)).st_mode & 0777, 0600u);
            }
        output_close(&out);
    }
    umask(mask);
    EXPECT_EQ(status(path("new")).st_mode & 0777, 0644u);
    EXPECT_EQ(status(path("old")).st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir), (Names{"new", "old"}));
}

// What the name was checked to be is what is written: an entry changed
// between the check and the open (a link to another file swapped in, or
// another file renamed over it) is refused, and the other file untouched.
std::string swap_dir;
void swap_in_link(const char*) {
    std::rename((swap_dir + "/out").c_str(), (swap_dir + "/was").c_str());
    (void)symlink((swap_dir + "/victim").c_str(), (swap_dir + "/out").c_str());
}
void swap_in_file(const char*) {
    write_file(swap_dir + "/other", "other");
    std::rename((swap_dir + "/other").c_str(), (swap_dir + "/out").c_str());
}

TEST_P(PublishDeathTest, EntryChangedAfterTheCheckIsRefused) {
    struct Swap {
        void (*hook)(const char*);
        int err;
    };
    for (const Swap& swap : {Swap{swap_in_link, ELOOP}, Swap{swap_in_file, EAGAIN}}) {
        std::system(("rm -rf '" + dir + "'/*").c_str());
        write_file(path("out"), "mine");
        write_file(path("victim"), "victim");
        chmod(path("victim").c_str(), 0600);
        swap_dir = dir;
        std::string p = path("out");
        EXPECT_EXIT(
            {
                publish_between_checks_for_tests(swap.hook);
                save_file(p.c_str(), text("new"), 3, 1);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1),
            literal_regex("narvo: cannot open " + p + " for writing: " + std::strerror(swap.err) + "\n"));
        EXPECT_EQ(read_file(path("victim")), "victim");
        EXPECT_EQ(status(path("victim")).st_mode & 0777, 0600u);
    }
}

// Another user's file in a sticky folder, written into, whose mode the
// input would narrow: refused when the output is opened, with the reason,
// not after the work.
TEST_P(PublishDeathTest, NarrowingAnotherUsersFileRefusedAtOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    chmod(dir.c_str(), 0755);
    ASSERT_EQ(mkdir(path("sticky").c_str(), 0777), 0);
    chmod(path("sticky").c_str(), 01777);
    std::string shared = path("sticky/shared");
    write_file(shared, "shared");
    chmod(shared.c_str(), 0666);
    EXPECT_EXIT(
        {
            drop_root();
            const FileMeta meta = meta_of(0600, 65534, 65534);
            output_open(shared.c_str(), 1, &meta);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1),
        literal_regex("narvo: cannot open " + shared + " for writing: " + std::strerror(EPERM) + "\n"));
    EXPECT_EQ(read_file(shared), "shared");
    EXPECT_EQ(status(shared).st_mode & 0777, 0666u);
}

// A file written into whose group is not the input's: the group bits are
// cut as a rename would cut them (no more than everyone else may).
TEST_P(Publish, WrittenIntoAnotherGroupsFileCutsTheGroupBits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another group";
    write_file(path("shared"), "shared");
    ASSERT_EQ(chown(path("shared").c_str(), 0, 100), 0);
    chmod(path("shared").c_str(), 0660);
    ASSERT_EQ(symlink("shared", path("link").c_str()), 0);
    const FileMeta meta = meta_of(0640, 0, 0);
    OutputFile out = output_open(path("link").c_str(), 1, &meta);
    output_write(&out, text("secret"), 6);
    output_close(&out);
    EXPECT_EQ(read_file(path("shared")), "secret");
    EXPECT_EQ(status(path("shared")).st_mode & 0777, 0600u);
}

// The folder's descriptor is kept: a named temporary is removed where it
// is even when its folder was renamed during the write.
TEST_P(PublishDeathTest, FolderRenamedDuringTheWriteLeavesNothing) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    std::string p = path("sub/out");
    std::string sub = path("sub"), moved = path("moved");
    EXPECT_EXIT(
        {
            OutputFile out = output_open(p.c_str(), 0, nullptr);
            output_write(&out, text("part"), 4);
            std::rename(sub.c_str(), moved.c_str());
            raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(entries(moved), Names{});
    std::system(("rm -rf '" + moved + "'").c_str());
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EXIT(
        {
            OutputFile out = output_open(p.c_str(), 0, nullptr);
            output_write(&out, text("part"), 4);
            std::rename(sub.c_str(), moved.c_str());
            fail_fatal("out of memory");
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(entries(moved), Names{});
}

TEST(PublishMeta, KnownForRegularFilesOnly) {
    struct stat st {};
    st.st_mode = S_IFREG | 04751;
    st.st_mtim = {7, 8};
    FileMeta m = file_meta(st);
    EXPECT_TRUE(m.known && m.times);
    EXPECT_EQ(m.mode, 0751u);
    EXPECT_EQ(m.mtime.tv_sec, 7);
    st.st_mode = S_IFIFO | 0600;
    EXPECT_FALSE(file_meta(st).known);
}

} // namespace
