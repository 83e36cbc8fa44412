// Members packed back to back on one pool of block encoders.
#include "container/member_flow.h"

#include <cstdlib>
#include <new>

#include "container/container.h"
#include "container/thread_plan.h"
#include "container/xz.h"
#include "container/xz_blocks.h"
#include "core/memory.h"

// A member is in one of two states. With `stream` set, `colt` holds the text that the pool's
// workers read; with it null, member_pack has already run and `status` and `image` hold its
// outcome. The two lengths are kept apart from the text so that they outlive it.
struct FlowMember {
    ByteBuffer colt{};
    uint64_t csv_len = 0, text_len = 0;
    BlockPlan plan;
    XzBlockStream* stream = nullptr; // null: packed at submission (one block)
    int status = PACK_OK;
    unsigned char* image = nullptr;
    uint64_t image_len = 0;
};

namespace {

// A member in flight holds its text and its container, the next one read
// holds its table and text: each counted as twice the table.
constexpr uint64_t HELD_PER_TABLE = 2;

// Used both for the memory check and for starting the pool, so that the same settings give the
// pool the thread count that was counted.
int encoder_threads(const PackSettings& s) {
    return encoder_threads_within(pack_preset(s.preset, s.extreme), s.stages.encoder, s.memlimit);
}

// Call this only once the member's stream is finished or dropped: until then the workers may still
// read `colt`.
void drop(FlowMember* m) {
    std::free(m->colt.data);
    std::free(m->image);
    delete m;
}

} // namespace

bool member_flow_fits(const PackSettings& s, uint64_t member_len) {
    if (!s.stages.blocks || s.stages.encoder < 2) return false;
    const uint32_t preset = pack_preset(s.preset, s.extreme);
    const int threads = encoder_threads(s);
    if (threads < 2) return false;
    const uint64_t encoder = xz_encoder_memusage(preset, threads);
    // This product may wrap; dividing it back in the test below shows whether it did.
    const uint64_t per = HELD_PER_TABLE * member_len;
    // The extra member is the one the caller reads while the others are pending. For tables of 100
    // MiB this counts 3 times 200 MiB, so 600 MiB beside the encoder.
    const uint64_t members = MEMBER_FLOW_DEPTH + 1;
    if (encoder == UINT64_MAX || per / HELD_PER_TABLE != member_len || per > (UINT64_MAX - encoder) / members)
        return false;
    return encoder + per * members <= s.memlimit;
}

int member_flow_start(MemberFlow* f, const PackSettings& s) {
    *f = MemberFlow{};
    f->s = s;
    // Cleared so that a member packed inside member_flow_submit reports nothing then;
    // member_flow_take tells its progress instead.
    f->s.progress = PackProgress{};
    f->pool = xz_blocks_start(encoder_threads(s));
    return f->pool != nullptr ? 0 : -1;
}

int member_flow_submit(MemberFlow* f, ByteBuffer* colt, uint64_t csv_len) {
    auto* m = new (std::nothrow) FlowMember;
    if (m == nullptr) {
        std::free(colt->data);
        *colt = ByteBuffer{};
        return PACK_NO_MEMORY;
    }
    // Both branches below empty *colt, so its length is noted first.
    m->csv_len = csv_len;
    m->text_len = colt->len;
    const uint32_t preset = pack_preset(f->s.preset, f->s.extreme);
    if (container_plan_blocks(colt->data, colt->len, preset, f->s.stages.trials, &m->plan) != 0) {
        std::free(colt->data);
        *colt = ByteBuffer{};
        delete m;
        return PACK_NO_MEMORY;
    }
    // A failure of member_pack stays in `status` while this call still returns PACK_OK, so it
    // comes out when the member's turn is taken.
    if (m->plan.ncuts == 0) {
        // One block: made as member_pack makes it, on this thread.
        m->status = member_pack(colt, csv_len, f->s, nullptr, 0, &m->image, &m->image_len);
    } else {
        m->colt = *colt;
        *colt = ByteBuffer{};
        m->stream = xz_blocks_submit(f->pool, m->colt.data, m->colt.len, m->plan.cuts.data, m->plan.ncuts,
                                     m->plan.tuning.data, preset, true);
        // The text already moved into the member, so drop frees it and the caller's buffer stays
        // empty.
        if (m->stream == nullptr) {
            drop(m);
            return PACK_NO_MEMORY;
        }
    }
    // The array is a ring: with `first` 1 and one member pending, the slot is (1 + 1) % 2 = 0.
    // With two pending it would be the oldest member's own slot, which is why one must be taken
    // first.
    f->members[(f->first + f->count) % MEMBER_FLOW_DEPTH] = m;
    ++f->count;
    return PACK_OK;
}

namespace {

struct TakeProgress {
    const PackProgress* to;
    uint64_t len;
};

// An empty text is told as wholly done, which avoids dividing by zero.
void tell_take(void* ctx, uint64_t done) {
    const auto* t = static_cast<const TakeProgress*>(ctx);
    t->to->update(t->to->ctx, t->len == 0 ? 1 : static_cast<double>(done) / static_cast<double>(t->len));
}

// Lays member m's blocks out behind its header into a new image.
int finish_member(MemberFlow* f, FlowMember* m, const PackProgress& progress) {
    const uint64_t t = m->text_len;
    const uint64_t bound = container_pack_bound(t, m->plan.ncuts);
    if (progress.start != nullptr) progress.start(progress.ctx, 1);
    TakeProgress tp{&progress, t};
    const XzProgress xp = progress.update != nullptr ? XzProgress{tell_take, &tp} : XzProgress{nullptr, nullptr};
    // A bound of 0 takes the same path as a failed allocation.
    unsigned char* out = bound != 0 ? static_cast<unsigned char*>(alloc_large(static_cast<size_t>(bound))) : nullptr;
    size_t xz_len = 0;
    // The blocks go straight to their final place, leaving room in front for the header, so
    // nothing is copied afterwards.
    int rc = out != nullptr ? xz_blocks_finish(f->pool, m->stream, out + CONTAINER_HEADER_SIZE,
                                               static_cast<size_t>(bound - CONTAINER_HEADER_SIZE), &xz_len, xp)
                            : XZ_NO_MEMORY;
    if (out == nullptr) xz_blocks_drop(f->pool, m->stream); // the blocks are still the pool's
    m->stream = nullptr;
    if (rc != XZ_OK) {
        std::free(out);
        return rc == XZ_NO_MEMORY ? PACK_NO_MEMORY : PACK_XZ_FAILED;
    }
    const ContainerHeader h{m->csv_len, t, static_cast<uint8_t>(f->s.preset),
                            static_cast<uint8_t>(f->s.extreme != 0 ? 1 : 0)};
    write_container_header(h, out);
    m->image = out;
    m->image_len = CONTAINER_HEADER_SIZE + xz_len;
    return PACK_OK;
}

// Needs a pending member. The slot is given up before the member's outcome is known, so a member
// that fails still leaves the flow.
FlowMember* pop(MemberFlow* f) {
    FlowMember* m = f->members[f->first];
    f->members[f->first] = nullptr;
    f->first = (f->first + 1) % MEMBER_FLOW_DEPTH;
    --f->count;
    return m;
}

} // namespace

// At least one member must be pending, as the slot is read without a check.
void member_flow_oldest(const MemberFlow& f, uint64_t* csv_len, uint64_t* text_len) {
    const FlowMember* m = f.members[f.first];
    *csv_len = m->csv_len;
    *text_len = m->text_len;
}

int member_flow_take(MemberFlow* f, const PackProgress& progress, unsigned char** image, uint64_t* image_len) {
    *image = nullptr;
    FlowMember* m = pop(f);
    int rc = m->status;
    if (m->stream != nullptr) {
        rc = finish_member(f, m, progress);
    } else if (rc == PACK_OK && progress.start != nullptr) {
        // This member was packed at submission, so its whole report is made at once.
        progress.start(progress.ctx, 1);
        if (progress.update != nullptr) progress.update(progress.ctx, 1);
    }
    if (rc == PACK_OK) {
        *image = m->image;
        *image_len = m->image_len;
        // The image is the caller's now; left in place, drop would free it.
        m->image = nullptr;
    }
    drop(m);
    return rc;
}

void member_flow_end(MemberFlow* f) {
    while (f->count > 0) {
        FlowMember* m = pop(f);
        // The stream goes before the text its workers read, and the pool goes last because
        // dropping a stream needs it.
        if (m->stream != nullptr) xz_blocks_drop(f->pool, m->stream);
        drop(m);
    }
    xz_blocks_end(f->pool);
    *f = MemberFlow{};
}
