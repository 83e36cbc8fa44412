// The raw-enc, raw-dec, test and selftest commands.
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "colt1/colt1.h"
#include "core/fatal.h"
#include "core/fileio.h"
#include "core/memory.h"

void save_rebuilt(Colt1Plan* plan, const char* path, int force) {
    OutputFile out = output_open(path, force);
    auto* window = static_cast<unsigned char*>(xmalloc(OUTPUT_WINDOW));
    ByteSink sink = output_sink(&out, window);
    colt1_rebuild(plan, &sink);
    output_close(&out);
    std::free(window);
}

int run_raw_encode(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    uint64_t len = 0;
    unsigned char* input = load_file(in_path, &len);
    ByteBuffer out{};
    const char* message = nullptr;
    if (colt1_encode_releasing(input, len, &out, &message) != 0) {
        std::free(input);
        fail_fatal("%s: %s", in_path, message);
    }
    std::free(input);
    save_file(opts.paths[1], out.data, out.len, opts.force);
    std::free(out.data);
    return 0;
}

int run_raw_decode(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    uint64_t len = 0;
    unsigned char* text = load_file(in_path, &len);
    const char* message = nullptr;
    Colt1Plan plan;
    if (colt1_validate(text, len, &plan, &message) != 0) {
        std::free(text);
        fail_fatal("%s: %s", in_path, message);
    }
    save_rebuilt(&plan, opts.paths[1], opts.force);
    std::free(text);
    return 0;
}

int run_test(const CommandOptions& opts) {
    int failures = 0;
    for (int i = 0; i < opts.path_count; ++i) {
        const char* path = opts.paths[i];
        uint64_t len = 0;
        unsigned char* input = load_file(path, &len);
        const char* message = nullptr;
        if (colt1_roundtrip(input, len, &message) != 0) {
            std::printf("FAIL %s: %s\n", path, message);
            ++failures;
        } else {
            std::printf("OK   %s (%zu bytes)\n", path, static_cast<size_t>(len));
        }
        std::free(input);
    }
    return failures == 0 ? 0 : 1;
}

int run_selftest() {
    int failed = 0;
    for (const SelftestCase& c : SELFTEST_CASES) {
        failed += run_selftest_case(c.name, reinterpret_cast<const unsigned char*>(c.input), c.len);
    }
    std::printf("selftest: %s\n", failed == 0 ? "all pass" : "FAIL");
    return failed == 0 ? 0 : 1;
}
