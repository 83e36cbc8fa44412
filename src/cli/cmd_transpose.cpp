// The raw-enc, raw-dec, test and selftest commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/commands.h"
#include "cli/fatal.h"
#include "cli/fileio.h"
#include "colt1/colt1.h"
#include "core/memory.h"

void write_rebuilt(Colt1Plan* plan, OutputFile* out, int threads) {
    auto* window = static_cast<unsigned char*>(xmalloc(OUTPUT_WINDOW));
    ByteSink sink = output_sink(out, window);
    if (colt1_rebuild_threaded(plan, &sink, threads) != 0) fail_fatal("out of memory"); // the sink never stops it
    output_close(out);
    std::free(window);
}

void save_rebuilt(Colt1Plan* plan, const char* path, int force, const FileMeta* from, int threads) {
    OutputFile out = output_open(path, force, from);
    write_rebuilt(plan, &out, threads);
}

namespace {

// The output of raw-enc as the encoder places its text: opened once the
// input is accepted; a regular file takes each piece at its offset, anything
// else (a pipe, a terminal) gets the text in order from a whole copy. The
// encoder's threads put pieces at once: each writes its own part of the
// file (or of `whole`), and the file's writeback bookkeeping has a lock of
// its own (file/writeback.h); everything else is set in start, on the
// calling thread, before any put.
struct PlacedOutput {
    const char* path;
    int force;
    const FileMeta* from; // what the output inherits
    OutputFile file;
    bool opened;
    unsigned char* whole; // the text, for an output that is not a regular file
    uint64_t total;       // its length
};

int placed_start(void* ctx, uint64_t total) {
    auto* p = static_cast<PlacedOutput*>(ctx);
    p->file = output_open(p->path, p->force, p->from);
    p->opened = true;
    p->total = total;
    if (!output_is_regular(&p->file)) p->whole = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(total)));
    return 0;
}

// Returns 0, or the errno of a failed write (which ends the encoder).
int placed_put(void* ctx, uint64_t offset, const unsigned char* data, uint64_t n) {
    auto* p = static_cast<PlacedOutput*>(ctx);
    if (p->whole == nullptr) return output_place_at(&p->file, offset, data, n);
    std::memcpy(p->whole + offset, data, static_cast<size_t>(n));
    return 0;
}

} // namespace

int run_raw_encode(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    InputBytes in = load_input(in_path);
    refuse_container_input(in_path, in.data, in.len);
    PlacedOutput out{opts.paths[1], opts.force, &in.meta, OutputFile{}, false, nullptr, 0};
    PlacedSink sink{placed_start, placed_put, &out, true};
    const char* message = nullptr;
    if (const int rc = colt1_encode_placed(in.data, in.len, &sink, &message, opts.stages.transpose); rc != 0) {
        release_input(&in);
        if (rc > 0) output_write_failed(&out.file); // placed_put's errno
        if (out.opened) output_discard(&out.file);
        if (message == MSG_NO_MEMORY) fail_fatal("out of memory");
        fail_fatal("%s: %s", in_path, message);
    }
    release_input(&in);
    if (out.whole != nullptr) output_write(&out.file, out.whole, out.total);
    output_close(&out.file);
    std::free(out.whole);
    return 0;
}

int run_raw_decode(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    InputBytes text = load_input(in_path);
    const char* message = nullptr;
    Colt1Plan plan;
    if (colt1_validate(text.data, text.len, &plan, &message) != 0) {
        release_input(&text);
        if (message == MSG_NO_MEMORY) fail_fatal("out of memory");
        fail_fatal("%s: %s", in_path, message);
    }
    save_rebuilt(&plan, opts.paths[1], opts.force, &text.meta, opts.stages.rebuild);
    release_input(&text);
    return 0;
}

int run_test(const CommandOptions& opts) {
    int failures = 0;
    for (int i = 0; i < opts.path_count; ++i) {
        const char* path = opts.paths[i];
        InputBytes in = load_input(path);
        const char* message = nullptr;
        if (colt1_roundtrip(in.data, in.len, &message, opts.stages.rebuild) != 0) {
            if (message == MSG_NO_MEMORY) fail_fatal("out of memory");
            std::printf("FAIL %s: %s\n", path, message);
            ++failures;
        } else {
            std::printf("OK   %s (%zu bytes)\n", path, static_cast<size_t>(in.len));
        }
        release_input(&in);
    }
    return failures == 0 ? 0 : 1;
}
