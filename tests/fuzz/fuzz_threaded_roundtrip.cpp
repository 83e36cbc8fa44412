// Fuzz target: a CSV through the threaded path and back, in memory. The
// COLT1 text is compressed by liblzma's threaded encoder with blocks of a
// few bytes (so that small inputs make several) in the encoder's option
// variants (container/xz_tuning.h), put behind a
// container header and decoded by the single-call and the threaded decoder;
// the text is also rebuilt in up to 32 pieces over threads.
// Every path must give back exactly the input, and the encoder must write
// the same bytes whether progress is asked for or not.
//
// The first two bytes choose the number of blocks, the preset (0 or 2, both
// of liblzma's fast mode, whose fast variant differs from that of the
// others), the piece size and the blocks' options; the rest is the CSV.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "colt1/colt1.h"
#include "colt1/walk.h"
#include "container/container.h"
#include "container/xz.h"
#include "core/growarray.h"
#include "fuzz_support.h"

namespace {

struct Compare {
    const unsigned char* want;
    uint64_t len;
    uint64_t at = 0;
};

int compare(void* ctx, const unsigned char* data, uint64_t n) {
    auto* c = static_cast<Compare*>(ctx);
    if (n > c->len - c->at || std::memcmp(c->want + c->at, data, n) != 0) std::abort();
    c->at += n;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (size_t{1} << 20)) return 0;
    const unsigned char* csv = data + 2;
    const uint64_t len = size - 2;
    const uint64_t piece = len / (1 + data[1] % 32u) + 1; // up to 32 pieces

    ByteBuffer text{};
    const char* message = nullptr;
    if (colt1_encode(csv, len, &text, &message) != 0) return 0;

    // One to eight blocks of equal size, and a further cut at each of the
    // first section starts (a barrier costs the threads a hand-over, so the
    // count is kept small).
    const uint64_t spacing = text.len / (1 + data[0] % 8u) + 1;
    GrowArray<uint64_t> starts{16};
    if (colt1_section_starts(text.data, text.len, &starts) != 0) std::abort();
    GrowArray<uint64_t> cuts{16};
    size_t next_start = 1;
    for (uint64_t at = spacing;; at += spacing) {
        while (next_start < starts.size && next_start <= 8 && starts[next_start] < at && starts[next_start] < text.len)
            if (!cuts.push(starts[next_start++])) std::abort();
        if (at >= text.len) break;
        if (!cuts.push(at)) std::abort();
    }
    // Each block takes one of the encoder's option variants, so that the
    // options change between some blocks and not between others.
    GrowArray<uint8_t> tuning{16};
    for (size_t b = 0; b <= cuts.size; ++b) {
        if (!tuning.push(static_cast<uint8_t>((data[1] / 32u + b / 2) % 3))) std::abort();
    }
    const size_t bound = xz_compress_bound(text.len, cuts.size + 1);
    auto* image = static_cast<unsigned char*>(std::malloc(CONTAINER_HEADER_SIZE + bound));
    size_t xz_len = 0;
    const uint32_t preset = data[0] / 8u % 2u * 2u;
    const XzSettings enc{preset, 2 + data[0] % 2, {nullptr, nullptr}};
    if (xz_compress(text.data, text.len, cuts.data, cuts.size, tuning.data, image + CONTAINER_HEADER_SIZE, bound, &xz_len, enc) != 0)
        std::abort();
    write_container_header(ContainerHeader{len, text.len, static_cast<uint8_t>(preset), 0}, image);
    // Watched by a meter, the threaded encoder writes the same bytes.
    {
        auto* watched = static_cast<unsigned char*>(std::malloc(bound));
        uint64_t last = 0;
        size_t watched_len = 0;
        const XzSettings with{preset, enc.threads, {fuzz_rising_progress, &last}};
        if (xz_compress(text.data, text.len, cuts.data, cuts.size, tuning.data, watched, bound, &watched_len, with) != 0 ||
            watched_len != xz_len || std::memcmp(watched, image + CONTAINER_HEADER_SIZE, xz_len) != 0)
            std::abort();
        std::free(watched);
    }

    // One thread, three, and three whose memory limit holds one block at a
    // time at preset 0 (a 256 KiB dictionary each) and none at preset 2.
    struct Way {
        int threads;
        uint64_t limit;
    };
    for (Way way : {Way{1, UINT64_MAX}, Way{3, UINT64_MAX}, Way{3, uint64_t{512} << 10}}) {
        ByteBuffer out{};
        ContainerHeader h{};
        uint64_t decoded = 0, rebuilt = 0;
        const XzSettings dec{0, way.threads, {nullptr, nullptr}, false, way.limit};
        if (container_decode(image, CONTAINER_HEADER_SIZE + xz_len, dec, &out, &h, &decoded, &rebuilt, &message) !=
            DECODE_OK)
            std::abort();
        if (out.len != len || (len != 0 && std::memcmp(out.data, csv, len) != 0)) std::abort();
        std::free(out.data);
    }

    Colt1Plan plan;
    if (colt1_validate(text.data, text.len, &plan, &message) != 0) std::abort();
    unsigned char window[7];
    Compare cmp{csv, len};
    ByteSink sink{window, sizeof window, compare, &cmp};
    if (colt1_rebuild_in_pieces(&plan, &sink, 3, piece) != 0 || cmp.at != len) std::abort();

    std::free(image);
    std::free(text.data);
    return 0;
}
