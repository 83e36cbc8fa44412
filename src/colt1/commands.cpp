// The raw-enc, raw-dec, test and selftest commands.
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "colt1/colt1.h"
#include "core/fatal.h"
#include "core/fileio.h"
#include "core/memory.h"

// Streams the CSV through a window of OUTPUT_WINDOW bytes, so the rebuilt file need not be whole
// in memory. The plan must already be validated, and the text it points into must still be loaded.
void save_rebuilt(Colt1Plan* plan, const char* path, int force, int threads) {
    OutputFile out = output_open(path, force);
    auto* window = static_cast<unsigned char*>(xmalloc(OUTPUT_WINDOW));
    ByteSink sink = output_sink(&out, window);
    colt1_rebuild_threaded(plan, &sink, threads);
    output_close(&out);
    std::free(window);
}

int run_raw_encode(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    InputBytes in = load_input(in_path);
    ByteBuffer out{};
    const char* message = nullptr;
    // Pages of the input may be handed back during this call, so in.data must not be read
    // afterwards, only released.
    if (colt1_encode_releasing(in.data, in.len, &out, &message) != 0) {
        release_input(&in);
        fail_fatal("%s: %s", in_path, message);
    }
    release_input(&in);
    save_file(opts.paths[1], out.data, out.len, opts.force);
    std::free(out.data);
    return 0;
}

int run_raw_decode(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    InputBytes text = load_input(in_path);
    const char* message = nullptr;
    Colt1Plan plan;
    // Validation comes before the output is opened, so a refused text never reaches save_rebuilt.
    if (colt1_validate(text.data, text.len, &plan, &message) != 0) {
        release_input(&text);
        fail_fatal("%s: %s", in_path, message);
    }
    save_rebuilt(&plan, opts.paths[1], opts.force, 1);
    // The plan's blobs point into the text, so it can be released only once the rebuild is done.
    release_input(&text);
    return 0;
}

int run_test(const CommandOptions& opts) {
    int failures = 0;
    for (int i = 0; i < opts.path_count; ++i) {
        const char* path = opts.paths[i];
        InputBytes in = load_input(path);
        const char* message = nullptr;
        // A failed round trip is counted and the loop goes on, so one bad file does not hide the
        // results of later ones.
        if (colt1_roundtrip(in.data, in.len, &message) != 0) {
            std::printf("FAIL %s: %s\n", path, message);
            ++failures;
        } else {
            std::printf("OK   %s (%zu bytes)\n", path, static_cast<size_t>(in.len));
        }
        release_input(&in);
    }
    return failures == 0 ? 0 : 1;
}

int run_selftest() {
    int failed = 0;
    // Adds up the cases' results without stopping early; any non-zero sum becomes exit status 1.
    for (const SelftestCase& c : SELFTEST_CASES) {
        failed += run_selftest_case(c.name, reinterpret_cast<const unsigned char*>(c.input), c.len);
    }
    std::printf("selftest: %s\n", failed == 0 ? "all pass" : "FAIL");
    return failed == 0 ? 0 : 1;
}
