// Compression in memory: the block layout of the threaded encoder, and the
// COLT1 text packed into a container image.
#include <lzma.h>

#include <cstdint>
#include <cstdlib>

#include "colt1/colt1.h"
#include "container/container.h"
#include "container/xz.h"
#include "container/xz_tuning.h"
#include "core/memory.h"

int container_plan_blocks(const unsigned char* colt, uint64_t len, uint32_t preset, int trials, BlockPlan* plan) {
    GrowArray<uint64_t> starts{256};
    if (colt1_section_starts(colt, len, &starts) != 0) return -1;
    // Every section start and every piece of a long section may be a cut.
    if (!plan->cuts.reserve(starts.size + len / (xz_block_max(preset) / 4) + 2)) return -1;
    plan->ncuts = xz_block_cuts(preset, starts.data, starts.size, len, plan->cuts.data, plan->cuts.cap);
    // A text shorter than the smallest block is one block, made as without
    // threads.
    if (plan->ncuts == 0) return 0;
    if (!plan->tuning.reserve(plan->ncuts + 1)) return -1;
    return xz_tune_blocks(preset, colt, len, starts.data, starts.size, plan->cuts.data, plan->ncuts, trials,
                          plan->tuning.data);
}

uint64_t container_pack_bound(uint64_t text_len, size_t ncuts) {
    const size_t bound = xz_compress_bound(text_len, ncuts + 1);
    if (bound == 0 || bound > SIZE_MAX - CONTAINER_HEADER_SIZE) return 0;
    return CONTAINER_HEADER_SIZE + bound;
}

uint64_t container_pack_memlimit(uint64_t memlimit, uint64_t text_len, bool release_input) {
    if (release_input) return memlimit;
    return text_len >= memlimit ? 0 : memlimit - text_len;
}

int container_pack_into(ByteBuffer* colt, uint64_t csv_len, int preset, int extreme, const BlockPlan* plan,
                        const XzSettings& xz, unsigned char* out, size_t cap, uint64_t* image_len) {
    const uint64_t t = colt->len;
    const size_t ncuts = plan != nullptr ? plan->ncuts : 0;
    size_t xz_len = 0;
    const int rc = xz_compress(colt->data, t, ncuts > 0 ? plan->cuts.data : nullptr, ncuts,
                               ncuts > 0 ? plan->tuning.data : nullptr, out + CONTAINER_HEADER_SIZE,
                               cap - CONTAINER_HEADER_SIZE, &xz_len, xz);
    std::free(colt->data);
    *colt = ByteBuffer{};
    if (rc != XZ_OK) return rc == XZ_NO_MEMORY ? PACK_NO_MEMORY : PACK_XZ_FAILED;
    ContainerHeader h{csv_len, t, static_cast<uint8_t>(preset), static_cast<uint8_t>(extreme != 0 ? 1 : 0)};
    write_container_header(h, out);
    *image_len = CONTAINER_HEADER_SIZE + xz_len;
    return PACK_OK;
}

int container_pack(ByteBuffer* colt, uint64_t csv_len, int preset, int extreme, const BlockPlan* plan,
                   const XzSettings& xz, unsigned char** image, uint64_t* image_len) {
    *image = nullptr;
    // The stream is made straight behind room for the header, so the
    // container is one buffer.
    const uint64_t bound = container_pack_bound(colt->len, plan != nullptr ? plan->ncuts : 0);
    unsigned char* out = nullptr;
    if (bound != 0 && bound <= xz.memlimit) out = static_cast<unsigned char*>(alloc_large(static_cast<size_t>(bound)));
    if (out == nullptr) {
        std::free(colt->data);
        *colt = ByteBuffer{};
        return PACK_NO_MEMORY;
    }
    XzSettings coder = xz;
    coder.memlimit = xz.memlimit - bound;
    const int rc = container_pack_into(colt, csv_len, preset, extreme, plan, coder, out, static_cast<size_t>(bound),
                                       image_len);
    if (rc != PACK_OK) {
        std::free(out);
        return rc;
    }
    *image = out;
    return PACK_OK;
}
