// The narvo entry: help, command recognition, option parsing, argument-count
// checks and dispatch to the command handlers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/environment.h"
#include "cli/fatal.h"
#include "cli/memlimit.h"
#include "cli/threads.h"

namespace {

constexpr const char* VERSION = NARVO_VERSION; // the project version, from CMakeLists.txt

constexpr const char* HELP_TEXT =
    "narvo %s - high-speed CSV compression (column transpose + xz)\n"
    "usage: narvo <cmd> [options] <in> [out]\n"
    "  c [-p N] [-e] [-f] [-v] <in.csv> <out.narvo>  compress (preset 6 default)\n"
    "  d [-f] [-v] <in.narvo> <out.csv>              decompress\n"
    "  test <file.csv> ...                          in-memory round-trip check\n"
    "  info <file.narvo>                            show container header\n"
    "  raw-enc <in.csv> <out.colt>                  write COLT1 intermediate\n"
    "  raw-dec <in.colt> <out.csv>                  decode COLT1 intermediate\n"
    "  selftest                                     built-in synthetic tests\n"
    "  --help                                       this text\n"
    "options: -p N  xz preset 0-9 (default 6); -e  extreme (-9e style);\n"
    "         -f  overwrite output; -v  print sizes\n"
    "The COLT1 transpose is byte-compatible with the pelto Cycle 1\n"
    "Python prototype. Fields holding a raw newline and files with mixed\n"
    "line endings are rejected (documented limitation).\n";

void print_help(FILE* to) { std::fprintf(to, HELP_TEXT, VERSION); }

// One command that takes positional paths: its word, the allowed path
// counts and its usage line.
struct CommandSpec {
    std::string_view word;
    int min_paths;
    int max_paths; // -1: no upper limit
    const char* usage;
    int (*handler)(const CommandOptions&);
};

constexpr CommandSpec COMMANDS[] = {
    {"c", 2, 2, "usage: narvo c [-p N] [-e] [-f] [-v] <in.csv> <out.narvo>\n", run_compress},
    {"d", 2, 2, "usage: narvo d [-f] [-v] <in.narvo> <out.csv>\n", run_decompress},
    {"test", 1, -1, "usage: narvo test <file.csv> ...\n", run_test},
    {"info", 1, 1, "usage: narvo info <file.narvo>\n", run_info},
    {"raw-enc", 2, 2, "usage: narvo raw-enc <in.csv> <out.colt>\n", run_raw_encode},
    {"raw-dec", 2, 2, "usage: narvo raw-dec <in.colt> <out.csv>\n", run_raw_decode},
};

int dispatch(int argc, char** argv) {
    if (argc < 2) {
        print_help(stderr);
        return 2;
    }
    std::string_view word = argv[1];
    if (word == "--help" || word == "-h" || word == "help") {
        print_help(stdout);
        return 0;
    }
    if (word == "selftest") return run_selftest();

    CommandOptions opts;
    if (argc > 2) {
        int rc = parse_options(argc, argv, 2, &opts);
        if (rc != 0) return rc;
    }
    for (const CommandSpec& cmd : COMMANDS) {
        if (word != cmd.word) continue;
        bool fits = opts.path_count >= cmd.min_paths && (cmd.max_paths < 0 || opts.path_count <= cmd.max_paths);
        if (!fits) {
            std::fputs(cmd.usage, stderr);
            return 2;
        }
        // Threads concern every command but info; the meter c and d alone.
        // A bad thread count stops a command before anything is read.
        if (cmd.handler != run_info) {
            if (int rc = read_thread_setting(&opts); rc != 0) return rc;
            plan_threads(&opts);
        }
        if (cmd.handler == run_compress) {
            if (int rc = read_member_setting(&opts); rc != 0) return rc;
        }
        if (cmd.handler == run_compress || cmd.handler == run_decompress) {
            choose_progress(&opts);
            opts.memlimit = program_memory_limit();
        }
        return cmd.handler(opts);
    }
    std::fprintf(stderr, "narvo: unknown command '%s'\n", argv[1]);
    print_help(stderr);
    return 2;
}

// Standard descriptors that the caller left closed get /dev/null, as xz
// and gzip do: otherwise the first file narvo opens would take their place,
// and a result line or a diagnostic would be written into it, or an output
// named /dev/stdin would be that file. Standard output and standard error
// get it opened for reading only and standard input for writing only, so
// that a write to either of the first two fails with EBADF, as one to the
// closed descriptor did (results that cannot be written still end with
// "cannot write standard output: Bad file descriptor" and status 1), and a
// read through the descriptor of standard input fails too.
void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Without /dev/null nothing can stand in for it, and nothing is opened.
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened < 0) return;
        // The lower descriptors are open, so this is normally `fd` itself.
        if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    fill_standard_descriptors();
    int status = dispatch(argc, argv);
    finish_stdout();
    return status;
}
