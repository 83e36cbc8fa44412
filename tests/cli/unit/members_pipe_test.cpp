// d of a pipe longer than one container can be (cli/members_pipe.h), with
// a limit of a few hundred bytes in place of MAX_INPUT_SIZE: a sequence of
// members comes out whole, a pipe within the limit is left buffered for the
// caller, and everything else is refused as such a pipe is today ("bad
// size"), with no output left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/members_pipe.h"
#include "container/member_stream.h"
#include "test_support.h"

namespace {

// The file of members `c` makes of `table` with members of `member_size`
// bytes (0: one member).
std::string members_file(const std::string& table, uint64_t member_size) {
    MemberEncoder e;
    member_encoder_init(&e, 6, 0, StageThreads{}, member_size);
    std::string file;
    unsigned char buf[4096];
    int rc = 0;
    auto drain = [&] {
        for (size_t got = 1; rc == 0 && got > 0;) {
            rc = member_encoder_read(&e, buf, sizeof buf, &got);
            file.append(reinterpret_cast<const char*>(buf), got);
        }
    };
    for (size_t at = 0, taken = 0; rc == 0 && at < table.size(); at += taken) {
        rc = member_encoder_write(&e, bytes(table) + at, table.size() - at, &taken);
        drain();
    }
    if (rc == 0) rc = member_encoder_finish(&e);
    drain();
    EXPECT_EQ(rc, MEMBER_ENCODE_OK);
    member_encoder_end(&e);
    return file;
}

// An input reader on a pipe that holds `data` and then ends (the pipe is
// made large enough to hold it all without a reader).
InputReader pipe_reader(const std::string& data, std::string* path) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 16), static_cast<int>(data.size()));
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    *path = "/dev/fd/" + std::to_string(fds[0]);
    InputReader r = input_reader_open(path->c_str());
    close(fds[0]);
    return r;
}

// The count of names in the folder `dir` (an output, or a temporary one).
int entries(const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.exists() ? 1 : 0;
    return n;
}

struct PipeOptions {
    std::string dir = make_temp_dir();
    std::string out = dir + "/out.csv";
    std::string in_arg = "in", out_arg = out;
    char* argv[2] = {in_arg.data(), out_arg.data()};
    CommandOptions opts;
    PipeOptions() {
        opts.paths = argv;
        opts.path_count = 2;
    }
};

std::string rows(int n) {
    std::string t = "id,name,score\n";
    for (int i = 0; i < n; ++i) t += std::to_string(i) + ",name " + std::to_string(i * 7) + "," + std::to_string(i % 97) + "\n";
    return t;
}

const std::string TABLE = rows(400);

TEST(LongPipe, MembersComeOutWhole) {
    const std::string file = members_file(TABLE, 1000);
    ASSERT_GT(file.size(), 1000u);
    // Limits under the first member's length, inside the file and one byte short of it.
    for (uint64_t limit : {uint64_t{100}, uint64_t{file.size() / 2}, uint64_t{file.size() - 1}}) {
        SCOPED_TRACE(limit);
        PipeOptions p;
        std::string path;
        InputReader r = pipe_reader(file, &path);
        EXPECT_TRUE(decompress_long_pipe(p.opts, &r, limit));
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(read_file(p.out), TABLE);
    }
}

TEST(LongPipe, WithinTheLimitLeftToTheCaller) {
    const std::string file = members_file(TABLE, 1000);
    for (uint64_t limit : {uint64_t{file.size()}, uint64_t{file.size() + 1000}}) {
        PipeOptions p;
        std::string path;
        InputReader r = pipe_reader(file, &path);
        EXPECT_FALSE(decompress_long_pipe(p.opts, &r, limit));
        ASSERT_EQ(r.len, file.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.buf), r.len), file);
        EXPECT_EQ(entries(p.dir), 0);
        input_reader_close(&r);
    }
}

TEST(LongPipeDeathTest, AnythingButMembersRefusedAsBadSize) {
    const std::string file = members_file(TABLE, 1000);
    const std::string one = members_file(TABLE, 0);
    std::string damaged = file;
    damaged[file.size() - 200] ^= 0x55; // inside the last member's stream
    const struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"one container alone", one},
        {"a byte after the last member", file + "x"},
        {"stream padding after the last member", file + std::string(4, '\0')},
        {"the last member cut short", file.substr(0, file.size() - 10)},
        {"a damaged member", damaged},
        {"not a container", std::string(3000, 'x')},
        {"a table", TABLE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PipeOptions p;
        EXPECT_EXIT(
            {
                std::string path;
                InputReader r = pipe_reader(k.data, &path);
                decompress_long_pipe(p.opts, &r, 100);
                std::exit(0);
            },
            testing::ExitedWithCode(1), "^narvo: /dev/fd/[0-9]+: bad size\n$");
        EXPECT_EQ(entries(p.dir), 0) << "an output was left";
    }
}

// An output that exists (no force) is told only for a pipe of members:
// anything else such a pipe holds is still "bad size", and the old file
// stays as it was.
TEST(LongPipeDeathTest, ExistingOutputToldOnlyForMembers) {
    const std::string file = members_file(TABLE, 1000);
    const struct Case {
        const char* name;
        std::string data;
        const char* message;
    } cases[] = {
        {"members", file, "^narvo: .*/out\\.csv already exists \\(use -f to overwrite\\)\n$"},
        {"a byte after the last member", file + "x", "^narvo: /dev/fd/[0-9]+: bad size\n$"},
        {"the last member cut short", file.substr(0, file.size() - 10), "^narvo: /dev/fd/[0-9]+: bad size\n$"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PipeOptions p;
        write_file(p.out, "old");
        EXPECT_EXIT(
            {
                std::string path;
                InputReader r = pipe_reader(k.data, &path);
                decompress_long_pipe(p.opts, &r, 100);
                std::exit(0);
            },
            testing::ExitedWithCode(1), k.message);
        EXPECT_EQ(read_file(p.out), "old");
        EXPECT_EQ(entries(p.dir), 1);
    }
}

} // namespace
