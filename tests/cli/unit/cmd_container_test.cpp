// The container commands c and d as the command line runs them, in
// death-test children: what d prints for a transposed size the stream does
// not hold, and the order of c's refusals.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/fatal.h"
#include "test_support.h"

namespace {

// Runs d as the command line would, in a death-test child, with the
// program's memory limit `memlimit`.
void run_d(std::string in, std::string out, uint64_t memlimit = UINT64_MAX) {
    char* paths[] = {in.data(), out.data()};
    CommandOptions opts;
    opts.paths = paths;
    opts.path_count = 2;
    opts.memlimit = memlimit;
    std::exit(run_decompress(opts));
}

// A transposed size no memory can hold, far above what the stream's index
// says: d prints the mismatch with the index's length. Under a memory limit
// below the text, d ends with "out of memory" as for a failed allocation.
// Neither leaves an output. (The decoder's answers to both are
// tests/container/compress_test.cpp.)
TEST(ContainerDecodeDeathTest, TransposedSizeAboveTheIndex) {
    const std::string good = container_of("a,b\n", 6);
    const uint64_t t = colt_of("a,b\n").size();
    std::string c = good;
    for (int i = 0; i < 8; ++i) c[16 + static_cast<size_t>(i)] = static_cast<char>((uint64_t{1} << 62) >> (8 * i));

    const std::string dir = make_temp_dir();
    write_file(dir + "/in", c);
    write_file(dir + "/good", good);
    EXPECT_EXIT(run_d(dir + "/in", dir + "/out"), testing::ExitedWithCode(1),
                "narvo: " + dir + "/in: transposed size mismatch \\(header says 4611686018427387904, got " +
                    std::to_string(t) + "\\)\n$");
    EXPECT_EXIT(run_d(dir + "/good", dir + "/out", 1000), testing::ExitedWithCode(1), "narvo: out of memory\n$");
    EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

// c looks at its output only once the container exists: an existing output
// and a folder that takes no file are reported after the compression stage
// (the meter's first update marks the stage, printed by the fatal hook
// ahead of the message), and an input error comes before the stage and
// before either.
namespace {

// The meter is told of the compression stage as it starts: its first
// update marks the stage entered.
int stage_entries = 0;

void count_stage(void*, uint64_t) { stage_entries = 1; }

void print_stage() { std::fprintf(stderr, "stage %d\n", stage_entries); }

// Runs c as the command line would, in a death-test child (given up root,
// so that permissions apply), and prints the stage count however it ends.
void run_c(const std::string& in, const std::string& out) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(99);
    std::string a = in, b = out;
    char* paths[] = {a.data(), b.data()};
    CommandOptions opts;
    opts.preset = 0;
    opts.paths = paths;
    opts.path_count = 2;
    opts.progress.update = count_stage;
    fatal_set_hook(print_stage);
    int rc = run_compress(opts);
    print_stage();
    std::exit(rc);
}

struct RefusalCase {
    const char* name;
    const char* input;  // "csv", "mixed" (refused by the encoder), "container", "missing"
    const char* output; // relative to the test folder
    std::string message; // after "narvo: "; %I the input path, %O the output path
    int stage;           // compression stages entered before the message
};

TEST(CompressRefusalDeathTest, InputBeforeCompressionOutputAfter) {
    std::string dir = make_temp_dir();
    chmod(dir.c_str(), 0777);
    const std::string csv = "id,name\n1,ann\n2,bob\n";
    write_file(dir + "/csv", csv);
    write_file(dir + "/mixed", "a\r\nb\n");
    write_file(dir + "/existing", "keep");
    ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0555), 0);
    // A container as c writes it, taken from a first run.
    EXPECT_EXIT(run_c(dir + "/csv", dir + "/container"), testing::ExitedWithCode(0), literal_regex("stage 1\n"));
    ASSERT_EQ(read_file(dir + "/container").rfind("NARVO001", 0), 0u);
    std::string eacces = std::strerror(EACCES), enoent = std::strerror(ENOENT);
    const RefusalCase cases[] = {
        {"existing output", "csv", "existing", "%O already exists (use -f to overwrite)", 1},
        {"missing folder", "csv", "no/such/out", "cannot open %O for writing: " + enoent, 1},
        {"read-only folder", "csv", "ro/out", "cannot open %O for writing: " + eacces, 1},
        {"encoder error before existing output", "mixed", "existing",
         "%I: mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them", 0},
        {"encoder error before read-only folder", "mixed", "ro/out",
         "%I: mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them", 0},
        {"container input before existing output", "container", "existing",
         "%I: already a narvo container (use d to decompress)", 0},
        {"missing input before read-only folder", "missing", "ro/out", "cannot open %I: " + enoent, 0},
    };
    for (const RefusalCase& c : cases) {
        std::string in = dir + "/" + c.input, out = dir + "/" + c.output;
        std::string want = c.message;
        for (auto [key, value] : {std::pair<std::string, std::string>{"%I", in}, {"%O", out}}) {
            size_t at = want.find(key);
            if (at != std::string::npos) want.replace(at, 2, value);
        }
        EXPECT_EXIT(run_c(in, out), testing::ExitedWithCode(1),
                    literal_regex("stage " + std::to_string(c.stage) + "\nnarvo: " + want + "\n"))
            << c.name;
    }
    EXPECT_EQ(read_file(dir + "/existing"), "keep");
    std::system(("chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'").c_str());
}

} // namespace
