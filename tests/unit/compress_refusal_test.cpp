// c refuses what it cannot write before its long stage: an existing output
// and a folder that takes no file are reported before liblzma starts (the
// stage counter is printed by the fatal hook, ahead of the message), and an
// input error still comes before either.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "core/fatal.h"
#include "test_support.h"

namespace {

void print_stage() { std::fprintf(stderr, "stage %d\n", compress_stage_entries()); }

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
};

TEST(CompressRefusalDeathTest, BeforeTheCompressionStage) {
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
        {"existing output", "csv", "existing", "%O already exists (use -f to overwrite)"},
        {"missing folder", "csv", "no/such/out", "cannot open %O for writing: " + enoent},
        {"read-only folder", "csv", "ro/out", "cannot open %O for writing: " + eacces},
        {"encoder error before existing output", "mixed", "existing",
         "%I: mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them"},
        {"encoder error before read-only folder", "mixed", "ro/out",
         "%I: mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them"},
        {"container input before existing output", "container", "existing",
         "%I: already a narvo container (use d to decompress)"},
        {"missing input before read-only folder", "missing", "ro/out", "cannot open %I: " + enoent},
    };
    for (const RefusalCase& c : cases) {
        std::string in = dir + "/" + c.input, out = dir + "/" + c.output;
        std::string want = c.message;
        for (auto [key, value] : {std::pair<std::string, std::string>{"%I", in}, {"%O", out}}) {
            size_t at = want.find(key);
            if (at != std::string::npos) want.replace(at, 2, value);
        }
        EXPECT_EXIT(run_c(in, out), testing::ExitedWithCode(1), literal_regex("stage 0\nnarvo: " + want + "\n"))
            << c.name;
    }
    EXPECT_EQ(read_file(dir + "/existing"), "keep");
    std::system(("chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'").c_str());
}

} // namespace
