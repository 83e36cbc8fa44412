// The encode stage of one member: transpose, check, block layout, pack.
#include "container/member_encode.h"

#include <lzma.h>

#include <cstdlib>

#include "colt1/colt1.h"
#include "container/member_join.h"
#include "container/work_clock.h"
#include "container/xz.h"

namespace {

// The .xz stage's progress through the text's bytes, told on as a share of
// the stage's time.
struct ShareProgress {
    const PackProgress* to;
    uint64_t len;
    const WorkClock* clock; // null: in proportion to the bytes
};

void tell_share(void* ctx, uint64_t done) {
    const auto* s = static_cast<const ShareProgress*>(ctx);
    double share = s->len == 0 ? 1 : static_cast<double>(done) / static_cast<double>(s->len);
    if (s->clock != nullptr) share = work_clock_share(*s->clock, done);
    s->to->update(s->to->ctx, share);
}

void release_text(ByteBuffer* colt) {
    std::free(colt->data);
    *colt = ByteBuffer{};
}

} // namespace

uint32_t pack_preset(int preset, int extreme) {
    return static_cast<uint32_t>(preset) | (extreme != 0 ? LZMA_PRESET_EXTREME : 0u);
}

int member_transpose(const unsigned char* piece, uint64_t n, bool release, int threads, uint64_t memlimit,
                     MemberJoin* join, ByteBuffer* colt, const char** message) {
    *message = nullptr;
    // Releasing pages is the one write to the piece, and only a caller that
    // owns it writable asks for it.
    auto* writable = const_cast<unsigned char*>(piece);
    const int rc = release ? colt1_encode_releasing(writable, n, colt, message, threads, memlimit)
                           : colt1_encode(piece, n, colt, message, threads, memlimit);
    if (rc != 0) {
        release_text(colt);
        return *message == MSG_NO_MEMORY ? MEMBER_ENCODE_NO_MEMORY : MEMBER_ENCODE_CSV;
    }
    // The members join into one table by the readers' rule: their rows end
    // one way, as a whole table's must.
    MemberHead head{};
    if (member_head_of(colt->data, colt->len, &head)) {
        if (const int j = member_join_next(join, head); j != MEMBER_JOIN_OK) {
            release_text(colt);
            *message = member_join_text(j);
            return MEMBER_ENCODE_CSV;
        }
    }
    return MEMBER_ENCODE_OK;
}

int member_pack(ByteBuffer* colt, uint64_t csv_len, const PackSettings& s, unsigned char* dst, size_t cap,
                unsigned char** image, uint64_t* image_len) {
    *image = nullptr;
    const uint32_t preset = pack_preset(s.preset, s.extreme);
    XzSettings xz{preset, 1, XzProgress{nullptr, nullptr}};
    BlockPlan plan;
    // Any request for threads lays the text out in blocks, on every machine:
    // the layout and the tuning follow the text and the preset alone, and
    // the thread counts only say how many work on them.
    if (s.stages.blocks) {
        if (container_plan_blocks(colt->data, colt->len, preset, s.stages.trials, &plan) != 0) {
            release_text(colt);
            return PACK_NO_MEMORY;
        }
        if (plan.ncuts > 0) xz.release_input = true;
    }
    const uint64_t t = colt->len;
    xz.memlimit = container_pack_memlimit(s.memlimit, t, xz.release_input);
    // Into the caller's buffer straight away when it holds any outcome;
    // otherwise the container's room comes out of the limit first.
    const uint64_t bound = container_pack_bound(t, plan.ncuts);
    const bool into = dst != nullptr && bound != 0 && cap >= bound;
    // The encoder runs on as many of its threads as fit in what is left
    // (the bytes are the same on any count).
    if (plan.ncuts > 0) {
        uint64_t room = xz.memlimit;
        if (!into) room = bound < room ? room - bound : 0;
        xz.threads = encoder_threads_within(preset, s.stages.encoder, room);
    }
    WorkClock clock;
    ShareProgress share{&s.progress, t, nullptr};
    if (s.progress.update != nullptr) {
        if (xz.threads > 1) {
            if (work_clock_build(plan.cuts.data, plan.ncuts, t, xz.threads, &clock) != 0) {
                release_text(colt);
                return PACK_NO_MEMORY;
            }
            share.clock = &clock;
        }
        xz.progress = XzProgress{tell_share, &share};
    }
    if (s.progress.start != nullptr) {
        const uint64_t blocks = plan.ncuts + 1;
        s.progress.start(s.progress.ctx,
                         static_cast<uint64_t>(xz.threads) < blocks ? xz.threads : static_cast<int>(blocks));
    }
    if (into) return container_pack_into(colt, csv_len, s.preset, s.extreme, &plan, xz, dst, cap, image_len);
    return container_pack(colt, csv_len, s.preset, s.extreme, &plan, xz, image, image_len);
}
