// The c, d and info commands: CSV -> COLT1 -> one .xz stream behind the
// container header, and back; the header shown.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "cli/container_run.h"
#include "cli/fatal.h"
#include "cli/fileio.h"
#include "colt1/colt1.h"
#include "container/container.h"
#include "container/work_clock.h"
#include "container/xz.h"
#include "container/xz_tuning.h"
#include "core/growarray.h"
#include "core/memory.h"

namespace {

int stage_entries = 0;

} // namespace

int compress_stage_entries() { return stage_entries; }

void refuse_container_input(const char* path, const unsigned char* data, uint64_t len) {
    if (looks_like_container(data, len)) fail_fatal("%s: %s", path, MSG_ALREADY_CONTAINER);
}

namespace {

XzSettings xz_settings(const CommandOptions& opts, uint32_t preset) {
    XzSettings xz{preset, 1, XzProgress{opts.progress.update, opts.progress.ctx}};
    xz.memlimit = opts.memlimit;
    return xz;
}

// The meter counts the whole command as work, in units of the input's
// bytes: the part before the .xz stage (the transpose of c) and the part
// after it (the rebuild and write of d) get a share by what they cost per
// byte next to the .xz stage, so that the percentage rises evenly. The
// costs, in nanoseconds a byte on one core, measured on the generated
// tables (bench/gencsv): the transpose or the rebuild about 1 a CSV byte;
// the encoder per COLT1 byte by preset (the extreme variants about six times
// that); the decoder about 8 per COLT1 byte, and on many threads no more
// than about four times as fast (the rebuild and its writes then weigh a
// third of d).
constexpr double SIDE_NS = 1.0;
constexpr double ENCODE_NS[10] = {12, 15, 25, 50, 130, 230, 230, 260, 260, 230};
constexpr double EXTREME_FACTOR = 6;
constexpr double DECODE_NS = 8;
constexpr int DECODE_SPEEDUP_MAX = 4;

// The units of `total` that a side part of `side_bytes` takes next to an
// .xz stage of `xz_bytes` at `ns` a byte over `threads`.
uint64_t side_share(uint64_t total, uint64_t side_bytes, uint64_t xz_bytes, double ns, int threads) {
    const double side = SIDE_NS * static_cast<double>(side_bytes);
    const double xz = ns * static_cast<double>(xz_bytes) / (threads > 1 ? threads : 1);
    if (side + xz <= 0) return 0;
    return static_cast<uint64_t>(static_cast<double>(total) * side / (side + xz));
}

// Maps the .xz stage's progress through `den` bytes onto the meter's units
// from `base` to `base + span`: in proportion, or by the time the threads'
// blocks take (`clock`, when not null).
struct ScaledProgress {
    void (*update)(void* ctx, uint64_t done);
    void* ctx;
    uint64_t base, span, den;
    const WorkClock* clock;
};

void scaled_update(void* ctx, uint64_t done) {
    auto* s = static_cast<ScaledProgress*>(ctx);
    double part = s->den == 0 ? 1 : static_cast<double>(done) / static_cast<double>(s->den);
    if (s->clock != nullptr) part = work_clock_share(*s->clock, done);
    s->update(s->ctx, s->base + static_cast<uint64_t>(part * static_cast<double>(s->span)));
}

} // namespace

void meter_begin(const CommandOptions& opts, uint64_t total) {
    if (opts.progress.begin != nullptr) opts.progress.begin(opts.paths[0], total);
}

void meter_end(const CommandOptions& opts) {
    if (opts.progress.end != nullptr) opts.progress.end();
}

int run_compress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    const char* out_path = opts.paths[1];
    InputBytes csv{};
    if (compress_members(opts, &csv)) return 0;
    const uint64_t n = csv.len;
    refuse_container_input(in_path, csv.data, n);
    // A large input is mapped, not read: the transpose reads it, so the
    // meter counts it from here.
    meter_begin(opts, n);

    ByteBuffer colt{};
    const char* message = nullptr;
    if (colt1_encode_releasing(csv.data, n, &colt, &message, opts.stages.transpose, opts.memlimit) != 0) {
        release_input(&csv);
        if (message == MSG_NO_MEMORY) fail_fatal("out of memory");
        fail_fatal("%s: %s", in_path, message);
    }
    // From here on the COLT1 text is all that is needed.
    const FileMeta meta = csv.meta;
    release_input(&csv);
    unsigned char* image = nullptr;
    uint64_t image_len = 0;
    pack_table(opts, &colt, n, 0, in_path, nullptr, &image, &image_len);
    // The whole container exists: only now is the output looked at, so that
    // every failure of the input and of the compression is told before an
    // existing name or a folder that takes no file.
    OutputFile out = output_open(out_path, opts.force, &meta);
    output_write(&out, image, image_len);
    output_close(&out);
    meter_end(opts);
    if (opts.verbose) print_compressed_sizes(opts, n, image_len);
    std::free(image);
    return 0;
}

void print_compressed_sizes(const CommandOptions& opts, uint64_t n, uint64_t written) {
    const double ratio = n == 0 ? 0.0 : static_cast<double>(written) / static_cast<double>(n);
    std::printf("%s -> %s: %zu -> %zu bytes (ratio %.4f, preset %d%s)\n", opts.paths[0], opts.paths[1],
                static_cast<size_t>(n), static_cast<size_t>(written), ratio, opts.preset, opts.extreme ? "e" : "");
}

void print_decompressed_sizes(const CommandOptions& opts, uint64_t m, uint64_t csv_len) {
    std::printf("%s -> %s: %zu -> %zu bytes\n", opts.paths[0], opts.paths[1], static_cast<size_t>(m),
                static_cast<size_t>(csv_len));
}

void pack_table(const CommandOptions& opts, ByteBuffer* colt_text, uint64_t n, uint64_t at, const char* in_path,
                OutputFile* out, unsigned char** image, uint64_t* image_len) {
    ByteBuffer& colt = *colt_text;
    const uint64_t t = colt.len;
    const uint32_t preset = static_cast<uint32_t>(opts.preset) | (opts.extreme ? LZMA_PRESET_EXTREME : 0u);
    XzSettings xz = xz_settings(opts, preset);
    BlockPlan plan;
    // Any request for threads lays the text out in blocks, on every machine:
    // the layout and the tuning follow the text and the preset alone, and
    // the thread counts only say how many work on them.
    if (opts.stages.blocks) {
        if (container_plan_blocks(colt.data, t, preset, opts.stages.trials, &plan) != 0) fail_fatal("out of memory");
        if (plan.ncuts > 0) {
            xz.threads = opts.stages.encoder;
            xz.release_input = true;
        }
    }
    const size_t ncuts = plan.ncuts;
    ScaledProgress scaled{opts.progress.update, opts.progress.ctx, at, n, t, nullptr};
    WorkClock clock;
    if (xz.progress.fn != nullptr) {
        if (xz.threads > 1) {
            if (work_clock_build(plan.cuts.data, ncuts, t, xz.threads, &clock) != 0) fail_fatal("out of memory");
            scaled.clock = &clock;
        }
        const int busy = xz.threads < static_cast<int>(ncuts + 1) ? xz.threads : static_cast<int>(ncuts + 1);
        const double ns = ENCODE_NS[opts.preset] * (opts.extreme ? EXTREME_FACTOR : 1);
        const uint64_t side = side_share(n, n, t, ns, busy);
        scaled.base = at + side;
        scaled.span = n - side;
        xz.progress = XzProgress{scaled_update, &scaled};
        // The transpose is done: the speed of the rest is measured from here.
        opts.progress.update(opts.progress.ctx, scaled.base);
    }

    xz.memlimit = container_pack_memlimit(opts.memlimit, t, xz.release_input);
    ++stage_entries;
    switch (container_pack(&colt, n, opts.preset, opts.extreme, &plan, xz, image, image_len)) {
    case PACK_OK: break;
    case PACK_NO_MEMORY: fail_fatal("out of memory");
    default:
        if (out != nullptr) output_discard(out);
        fail_fatal("%s: %s", in_path, MSG_XZ_COMPRESS_FAILED);
    }
}

namespace {

// The settings of d's decoder for the `m` container bytes `data`, with
// opts' threads; the meter, through *scaled, moves through its units
// [at, at + m).
XzSettings unpack_settings(const CommandOptions& opts, const unsigned char* data, uint64_t m, uint64_t at,
                           ScaledProgress* scaled) {
    XzSettings xz = xz_settings(opts, 0);
    xz.threads = opts.stages.decoder;
    xz.decoder_memory = opts.stages.decoder_memory;
    // The decoder's progress through the COLT1 text, then the rebuild,
    // which reports nothing, as the rest.
    *scaled = ScaledProgress{opts.progress.update, opts.progress.ctx, at, m, 0, nullptr};
    ContainerHeader h{};
    if (xz.progress.fn != nullptr && parse_container_header(data, m, &h) == 0) {
        const int speedup = xz.threads < DECODE_SPEEDUP_MAX ? xz.threads : DECODE_SPEEDUP_MAX;
        scaled->span = m - side_share(m, h.original_size, h.transposed_size, DECODE_NS, speedup);
        scaled->den = h.transposed_size;
        xz.progress = XzProgress{scaled_update, scaled};
    }
    return xz;
}

} // namespace

int unpack_table(const CommandOptions& opts, const unsigned char* data, uint64_t m, uint64_t at,
                 ContainerHeader* h, unsigned char** colt, uint64_t* decoded) {
    ScaledProgress scaled{};
    const XzSettings xz = unpack_settings(opts, data, m, at, &scaled);
    return container_unpack(data, m, xz, h, colt, decoded);
}

int unpack_table_into(const CommandOptions& opts, const unsigned char* data, uint64_t m, uint64_t at,
                      ContainerHeader* h, unsigned char* text, uint64_t cap, uint64_t* decoded) {
    ScaledProgress scaled{};
    const XzSettings xz = unpack_settings(opts, data, m, at, &scaled);
    return container_unpack_into(data, m, xz, h, text, cap, decoded);
}

void fail_unpacked(const char* in_path, int status, const ContainerHeader& h, uint64_t decoded, uint64_t rebuilt,
                   const char* message) {
    if (status == DECODE_NO_MEMORY) fail_fatal("out of memory");
    char text[CONTAINER_STATUS_TEXT_MAX];
    container_status_text(status, h, decoded, rebuilt, message, text, sizeof text);
    fail_fatal("%s: %s", in_path, text);
}

int run_decompress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    InputBytes in{};
    if (decompress_members(opts, &in)) return 0;
    const unsigned char* data = in.data;
    const uint64_t m = in.len;
    const FileMeta meta = in.meta;
    ContainerHeader h{};
    meter_begin(opts, m);
    uint64_t decoded = 0;
    unsigned char* colt = nullptr;
    int status = unpack_table(opts, data, m, 0, &h, &colt, &decoded);
    // The container bytes are not needed once the COLT1 text is out.
    release_input(&in);
    const char* message = nullptr;
    Colt1Plan plan;
    const RebuildBudget budget{opts.stages.rebuild, opts.memlimit - (status == DECODE_OK ? h.transposed_size : 0)};
    if (status == DECODE_OK) status = container_check(colt, h, &plan, &message, budget);
    if (status != DECODE_OK) fail_unpacked(in_path, status, h, decoded, plan.csv_len, message);
    // Every check of the input has passed and the exact length is known:
    // only now is the output looked at, and the CSV goes to it in pieces as
    // it is rebuilt.
    OutputFile out = output_open(opts.paths[1], opts.force, &meta);
    write_rebuilt(&plan, &out, opts.stages.rebuild);
    meter_end(opts);
    if (opts.verbose) print_decompressed_sizes(opts, m, plan.csv_len);
    std::free(colt);
    return 0;
}

int run_info(const CommandOptions& opts) {
    const char* path = opts.paths[0];
    InputBytes whole{};
    if (info_members(opts, &whole)) return 0;
    unsigned char* data = whole.data;
    const uint64_t len = whole.len;
    ContainerHeader h{};
    if (parse_container_header(data, len, &h) != 0) {
        std::free(data);
        fail_fatal("%s: %s", path, MSG_NOT_CONTAINER);
    }
    std::printf("%s: NARVO v1, original %llu bytes, transposed %llu bytes, xz preset %d%s, container %zu bytes\n", path,
                static_cast<unsigned long long>(h.original_size), static_cast<unsigned long long>(h.transposed_size),
                h.preset, h.extreme ? "e" : "", static_cast<size_t>(len));
    std::free(data);
    return 0;
}
