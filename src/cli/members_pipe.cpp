#include "cli/members_pipe.h"

#include <cstdlib>

#include "cli/container_run.h"
#include "cli/fatal.h"
#include "container/member_stream.h"
#include "core/memory.h"

namespace {

// The pipe is read on in steps of this size once its first `limit` bytes
// have been decoded.
constexpr uint64_t PIPE_STEP = uint64_t{1} << 20;

// What the decoding of one pipe holds: the decoder, the output (once the
// first member is decoded) and the window its tables go through.
struct PipeRun {
    const CommandOptions* opts;
    InputReader* r;
    MemberDecoder dec;
    OutputFile out;
    bool opened;
    // The output could not be opened: a pipe longer than one container is
    // "bad size" unless it is members, so the reason is told only once the
    // whole pipe has turned out to be members; until then the tables are
    // decoded and dropped.
    bool refused;
    FileError open_error;
    unsigned char* window;
    uint64_t in_len, csv_len;
};

// Ends the process for the decoder's failure `status`, the output dropped.
// Memory is reported only once two members have come whole (the pipe is
// then members); before that, the pipe is "bad size", as any input longer
// than one container that is not members.
[[noreturn]] void refuse(PipeRun* run, int status) {
    if (run->opened) output_discard(&run->out);
    if (status == DECODE_NO_MEMORY && run->dec.members >= 2) fail_fatal("out of memory");
    fail_fatal("%s: bad size", run->r->path);
}

// Opens the output, or keeps why it cannot be.
void open_output(PipeRun* run) {
    if (run->opened || run->refused) return;
    if (output_try_open(run->opts->paths[1], run->opts->force, &run->r->meta, &run->out, &run->open_error) == 0)
        run->opened = true;
    else
        run->refused = true;
}

// Writes the tables decoded so far to the output, opening it first.
void write_decoded(PipeRun* run) {
    for (;;) {
        size_t got = 0;
        const int rc = member_decoder_read(&run->dec, run->window, OUTPUT_WINDOW, &got);
        if (rc != DECODE_OK) refuse(run, rc);
        if (got == 0) return;
        open_output(run);
        if (run->opened) output_write(&run->out, run->window, got);
        run->csv_len += got;
    }
}

// Gives `len` bytes of the pipe to the decoder, writing out each member's
// table as it is decoded.
void feed(PipeRun* run, const unsigned char* data, uint64_t len) {
    for (uint64_t at = 0; at < len;) {
        size_t taken = 0;
        const int rc = member_decoder_write(&run->dec, data + at, static_cast<size_t>(len - at), &taken);
        if (rc != DECODE_OK) refuse(run, rc);
        at += taken;
        write_decoded(run);
    }
    run->in_len += len;
}

} // namespace

bool decompress_long_pipe(const CommandOptions& opts, InputReader* r, uint64_t limit) {
    if (r->regular) return false;
    input_reader_fill(r, limit + 1);
    if (r->len <= limit) return false;

    PipeRun run{&opts, r, MemberDecoder{}, OutputFile{}, false, false, FileError{}, nullptr, 0, 0};
    member_decoder_init(&run.dec, opts.stages.decoder, opts.memlimit);
    run.window = static_cast<unsigned char*>(xmalloc(OUTPUT_WINDOW));
    // The bytes read to learn the pipe's length, then the rest in steps;
    // each buffer is released once the decoder has taken it.
    feed(&run, r->buf, r->len);
    std::free(r->buf);
    r->buf = nullptr;
    r->len = r->cap = 0;
    while (!r->at_end) {
        input_reader_fill(r, PIPE_STEP);
        feed(&run, r->buf, r->len);
        r->len = 0;
    }
    if (const int rc = member_decoder_finish(&run.dec); rc != DECODE_OK) refuse(&run, rc);
    // One container alone is held to a container's size, as in a file.
    if (run.dec.members < 2) refuse(&run, DECODE_XZ_CORRUPT);
    member_decoder_end(&run.dec);
    // Members of empty tables alone give an empty output.
    open_output(&run);
    if (run.refused) fail_file(run.open_error);
    std::free(run.window);
    input_reader_close(r);
    output_close(&run.out);
    if (opts.verbose) print_decompressed_sizes(opts, run.in_len, run.csv_len);
    return true;
}
