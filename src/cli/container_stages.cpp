// The stages of c and d on one container as the program runs them: the
// library's encode and decode stages (container/member_encode.h,
// container/container.h) with the program's meter, memory limit and
// threads, and the program's words for their failures. The commands on one
// container (cmd_container.cpp) and on files of members (cmd_members.cpp,
// member_decode.cpp, members_pipe.cpp) all run them.
#include "cli/container_run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/fatal.h"
#include "container/container.h"
#include "container/member_encode.h"
#include "container/xz.h"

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

// Maps the decoder's progress through `den` bytes onto the meter's units
// from `base` to `base + span`, in proportion.
struct ScaledProgress {
    void (*update)(void* ctx, uint64_t done);
    void* ctx;
    uint64_t base, span, den;
};

void scaled_update(void* ctx, uint64_t done) {
    auto* s = static_cast<ScaledProgress*>(ctx);
    const double part = s->den == 0 ? 1 : static_cast<double>(done) / static_cast<double>(s->den);
    s->update(s->ctx, s->base + static_cast<uint64_t>(part * static_cast<double>(s->span)));
}

} // namespace

void meter_begin(const CommandOptions& opts, uint64_t total) {
    if (opts.progress.begin != nullptr) opts.progress.begin(opts.paths[0], total);
}

void meter_end(const CommandOptions& opts) {
    if (opts.progress.end != nullptr) opts.progress.end();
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

namespace {

// The meter of one member's .xz stage: its units [at, at + n), of which
// the transpose before it takes a share by what it costs next to the stage
// on the threads that have blocks.
struct PackMeter {
    const CommandOptions* opts;
    uint64_t n, at, t;
    uint64_t base, span;
};

void pack_meter_start(void* ctx, int busy) {
    auto* m = static_cast<PackMeter*>(ctx);
    const CommandOptions& opts = *m->opts;
    const double ns = ENCODE_NS[opts.preset] * (opts.extreme ? EXTREME_FACTOR : 1);
    const uint64_t side = side_share(m->n, m->n, m->t, ns, busy);
    m->base = m->at + side;
    m->span = m->n - side;
    // The transpose is done: the speed of the rest is measured from here.
    opts.progress.update(opts.progress.ctx, m->base);
}

void pack_meter_update(void* ctx, double share) {
    const auto* m = static_cast<const PackMeter*>(ctx);
    m->opts->progress.update(m->opts->progress.ctx, m->base + static_cast<uint64_t>(share * static_cast<double>(m->span)));
}

PackSettings pack_settings(const CommandOptions& opts) {
    PackSettings s;
    s.preset = opts.preset;
    s.extreme = opts.extreme;
    s.stages = opts.stages;
    s.memlimit = opts.memlimit;
    return s;
}

// Ends the process for a member's failed PackStatus.
void fail_packed(int rc, const char* in_path, OutputFile* out) {
    if (rc == PACK_NO_MEMORY) fail_fatal("out of memory");
    if (out != nullptr) output_discard(out);
    fail_fatal("%s: %s", in_path, MSG_XZ_COMPRESS_FAILED);
}

} // namespace

void pack_table(const CommandOptions& opts, ByteBuffer* colt, uint64_t n, uint64_t at, const char* in_path,
                OutputFile* out, unsigned char** image, uint64_t* image_len) {
    PackSettings s = pack_settings(opts);
    PackMeter meter{&opts, n, at, colt->len, at, n};
    if (opts.progress.update != nullptr) s.progress = PackProgress{pack_meter_start, pack_meter_update, &meter};
    if (const int rc = member_pack(colt, n, s, nullptr, 0, image, image_len); rc != PACK_OK)
        fail_packed(rc, in_path, out);
}

bool flow_pack_start(const CommandOptions& opts, uint64_t member_len, MemberFlow* flow) {
    const PackSettings s = pack_settings(opts);
    return member_flow_fits(s, member_len) && member_flow_start(flow, s) == 0;
}

void flow_pack_submit(MemberFlow* flow, ByteBuffer* colt, uint64_t n) {
    if (member_flow_submit(flow, colt, n) != PACK_OK) fail_fatal("out of memory");
}

uint64_t flow_pack_take(const CommandOptions& opts, MemberFlow* flow, uint64_t at, const char* in_path,
                        OutputFile* out, unsigned char** image, uint64_t* image_len) {
    uint64_t n = 0, t = 0;
    member_flow_oldest(*flow, &n, &t);
    PackMeter meter{&opts, n, at, t, at, n};
    PackProgress progress;
    if (opts.progress.update != nullptr) progress = PackProgress{pack_meter_start, pack_meter_update, &meter};
    if (const int rc = member_flow_take(flow, progress, image, image_len); rc != PACK_OK)
        fail_packed(rc, in_path, out);
    return n;
}

XzSettings unpack_xz(const CommandOptions& opts) {
    XzSettings xz = xz_settings(opts, 0);
    xz.threads = opts.stages.decoder;
    xz.decoder_memory = opts.stages.decoder_memory;
    xz.progress = XzProgress{nullptr, nullptr};
    return xz;
}

namespace {

// The settings of d's decoder for the `m` container bytes `data`, with
// opts' threads; the meter, through *scaled, moves through its units
// [at, at + m).
XzSettings unpack_settings(const CommandOptions& opts, const unsigned char* data, uint64_t m, uint64_t at,
                           ScaledProgress* scaled) {
    XzSettings xz = unpack_xz(opts);
    // The decoder's progress through the COLT1 text, then the rebuild,
    // which reports nothing, as the rest.
    *scaled = ScaledProgress{opts.progress.update, opts.progress.ctx, at, m, 0};
    ContainerHeader h{};
    if (opts.progress.update != nullptr && parse_container_header(data, m, &h) == 0) {
        const int speedup = xz.threads < DECODE_SPEEDUP_MAX ? xz.threads : DECODE_SPEEDUP_MAX;
        scaled->span = m - side_share(m, h.original_size, h.transposed_size, DECODE_NS, speedup);
        scaled->den = h.transposed_size;
        xz.progress = XzProgress{scaled_update, scaled};
    }
    return xz;
}

} // namespace

int unpack_member(const CommandOptions& opts, const unsigned char* data, uint64_t m, uint64_t at, Room* text,
                  Colt1Plan* plan, UnpackResult* r) {
    ScaledProgress scaled{};
    const XzSettings xz = unpack_settings(opts, data, m, at, &scaled);
    return member_unpack(data, m, xz, opts.stages.rebuild, false, text, plan, r);
}

void fail_unpacked(const char* in_path, int status, const ContainerHeader& h, uint64_t decoded, uint64_t rebuilt,
                   const char* message) {
    if (status == DECODE_NO_MEMORY) fail_fatal("out of memory");
    char text[CONTAINER_STATUS_TEXT_MAX];
    container_status_text(status, h, decoded, rebuilt, message, text, sizeof text);
    fail_fatal("%s: %s", in_path, text);
}
