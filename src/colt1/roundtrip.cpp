// In-memory round trip through the COLT1 encoder and decoder, and the
// built-in cases of the selftest command.
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "core/memory.h"

namespace {

// Compares the rebuilt bytes, as they come, with the input.
struct Comparison {
    const unsigned char* input;
    uint64_t len;
    uint64_t at; // bytes compared so far
};

// Stops the rebuild with 1 at the first difference (-1 is the rebuild's own
// "out of memory").
int compare_piece(void* ctx, const unsigned char* data, uint64_t n) {
    auto* cmp = static_cast<Comparison*>(ctx);
    if (n > cmp->len - cmp->at || std::memcmp(cmp->input + cmp->at, data, static_cast<size_t>(n)) != 0) return 1;
    cmp->at += n;
    return 0;
}

// Small enough to stay in a core's second-level cache while the rebuild
// fills it (about 15 % faster than 1 MiB); no system call empties it.
constexpr uint64_t COMPARE_WINDOW = uint64_t{256} << 10;

} // namespace

int colt1_roundtrip(const unsigned char* input, uint64_t len, const char** message, int threads,
                    uint64_t memlimit) {
    ByteBuffer colt{};
    if (colt1_encode(input, len, &colt, message, threads, memlimit) != 0) {
        std::free(colt.data);
        return -1;
    }
    // The decoded bytes are compared with the input as they are produced,
    // so no second copy of the table is built.
    int rc = 0;
    {
        Colt1Plan plan;
        // The rebuild runs on as many threads as its tables fit in beside
        // the text and the window.
        const uint64_t held = colt.len + COMPARE_WINDOW;
        const int rebuild = colt1_rebuild_threads_within(colt.data, colt.len, threads, held >= memlimit ? 0 : memlimit - held);
        if (held + colt1_plan_memory(colt.data, colt.len, rebuild) > memlimit) {
            *message = MSG_NO_MEMORY;
            rc = -1;
        } else {
            rc = colt1_validate(colt.data, colt.len, &plan, message);
        }
        if (rc == 0) {
            Comparison cmp{input, len, 0};
            auto* window = static_cast<unsigned char*>(alloc_large(COMPARE_WINDOW));
            ByteSink sink{window, COMPARE_WINDOW, compare_piece, &cmp};
            if (window == nullptr) {
                *message = MSG_NO_MEMORY;
                rc = -1;
            } else if (plan.csv_len != len) {
                *message = MSG_ROUNDTRIP_DIFFERS;
                rc = -1;
            } else if (int r = colt1_rebuild_threaded(&plan, &sink, rebuild); r != 0 || cmp.at != len) {
                *message = r == -1 ? MSG_NO_MEMORY : MSG_ROUNDTRIP_DIFFERS;
                rc = -1;
            }
            std::free(window);
        }
    }
    std::free(colt.data);
    return rc;
}
