// The program's commands when an allocation fails, at every allocation in
// turn: each ends with "narvo: out of memory" and status 1 and leaves no
// output behind, or, where the failure is one it recovers from, writes the
// same output as with no failure. (The codec's entry points under the same
// failures are tests/container/oom_test.cpp.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "cli/commands.h"
#include "core/memory.h"
#include "test_support.h"

namespace {

const std::string RAGGED = number_table(40, 5, true);

// How a command run in a child process ended: its status, its standard
// error, and how many allocations were still to go before the set failure
// (-1 when it did not return).
struct ChildEnd {
    int status;
    std::string err;
    long left;
};

ChildEnd in_child(long fail_at, const std::function<int()>& command) {
    int err_pipe[2], left_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(left_pipe) != 0) return ChildEnd{-1, "no pipe", -1};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        close(left_pipe[0]);
        memory_fail_after_for_tests(fail_at);
        const int rc = command();
        const long left = memory_fail_after_for_tests(0);
        std::fflush(stdout);
        (void)!write(left_pipe[1], &left, sizeof left);
        _exit(rc);
    }
    close(err_pipe[1]);
    close(left_pipe[1]);
    ChildEnd end{-1, "", -1};
    char buf[512];
    for (ssize_t r; (r = read(err_pipe[0], buf, sizeof buf)) > 0;) end.err.append(buf, static_cast<size_t>(r));
    if (read(left_pipe[0], &end.left, sizeof end.left) != sizeof end.left) end.left = -1;
    close(err_pipe[0]);
    close(left_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    end.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return end;
}

struct CommandCase {
    const char* name;
    const char* input; // a file of the test folder
    std::function<int(CommandOptions&)> run;
    StageThreads stages;
    // The threaded decoder's fast path gives up when its table of blocks
    // cannot be had and the stream is decoded the ordinary way: a failure
    // there ends in success.
    bool may_recover = false;
};

TEST(OutOfMemory, CommandsEndAsBefore) {
    const std::string dir = make_temp_dir();
    write_file(dir + "/csv", RAGGED);
    write_file(dir + "/big", number_table(30000, 4, true)); // a text of several blocks at preset 0
    write_file(dir + "/colt", colt_of(RAGGED));
    write_file(dir + "/nv", container_of(RAGGED));
    // Members: the table's two halves, cut after a line end.
    const size_t half = RAGGED.find('\n', RAGGED.size() / 2) + 1;
    write_file(dir + "/members", container_of(RAGGED.substr(0, half)) + container_of(RAGGED.substr(half)));
    StageThreads threaded;
    threaded.encoder = 2;
    threaded.trials = 2;
    threaded.decoder = 2;
    threaded.rebuild = 4;
    const CommandCase cases[] = {
        {"c", "csv", run_compress, {}},
        {"c threaded", "big", run_compress, threaded},
        {"d", "nv", run_decompress, {}},
        {"d threaded", "nv", run_decompress, threaded, true},
        {"c members", "csv", [](CommandOptions& o) { o.member_size = 64; return run_compress(o); }, {}},
        {"d members", "members", run_decompress, {}},
        {"raw-enc", "csv", run_raw_encode, {}},
        {"raw-dec", "colt", run_raw_decode, {}},
        {"test", "csv", [](CommandOptions& o) { o.path_count = 1; return run_test(o); }, {}},
        {"selftest", "csv", [](CommandOptions&) { return run_selftest(); }, {}},
    };
    const std::string out = dir + "/out";
    for (const CommandCase& c : cases) {
        std::string in = dir + "/" + c.input, to = out;
        char* paths[] = {in.data(), to.data()};
        auto command = [&] {
            CommandOptions opts;
            opts.preset = 0;
            opts.paths = paths;
            opts.path_count = 2;
            opts.stages = c.stages;
            return c.run(opts);
        };
        std::remove(out.c_str());
        const ChildEnd whole = in_child(0, command);
        ASSERT_EQ(whole.status, 0) << c.name << ": " << whole.err;
        const bool writes = access(out.c_str(), F_OK) == 0;
        const std::string expected = writes ? read_file(out) : "";
        long n = 1;
        for (;; ++n) {
            std::remove(out.c_str());
            const ChildEnd e = in_child(n, command);
            if (e.status == 0) {
                if (writes) {
                    EXPECT_TRUE(read_file(out) == expected) << c.name << ", allocation " << n << ": output differs";
                }
                if (e.left == 0 && c.may_recover) continue;
                EXPECT_GT(e.left, 0) << c.name << ": allocation " << n << " failed and the command went on";
                break;
            }
            EXPECT_EQ(e.status, 1) << c.name << ", allocation " << n;
            EXPECT_EQ(e.err, "narvo: out of memory\n") << c.name << ", allocation " << n;
            EXPECT_NE(access(out.c_str(), F_OK), 0) << c.name << ", allocation " << n << ": an output was left";
            ASSERT_LT(n, 300) << c.name;
        }
        EXPECT_GT(n, 1) << c.name << " made no allocation";
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
