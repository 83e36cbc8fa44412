// Fuzz target: the encoder with its split and copy on threads against the
// one-thread encoder. For 2 to 9 threads and ranges of a few bytes (so that
// small inputs are cut into many ranges, at any quote state), the text in
// memory and the text placed through slots must be the one-thread text, and a
// refusal the same refusal. The placed text goes through a sink that takes
// concurrent puts (placed from the copy threads, every byte exactly once)
// and through one that does not (placed from the calling thread alone).
//
// The first byte chooses the threads and the least range size; the rest is
// the CSV. A few KiB of ragged rows under a wide first row can stand for
// megabytes of text; past TEXT_MAX the threads take seconds an input here
// (instrumented code on threads) and reach nothing the smaller ones do not,
// so such inputs are encoded on one thread only.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"

namespace {

// Written at distinct offsets by the copy threads; `times` counts the puts
// of each byte.
struct Placed {
    std::vector<unsigned char> text;
    std::unique_ptr<std::atomic<unsigned char>[]> times;
    int starts = 0;
};

int placed_start(void* ctx, uint64_t total) {
    auto* p = static_cast<Placed*>(ctx);
    if (p->starts++ != 0) std::abort();
    p->text.assign(total, 0);
    p->times = std::make_unique<std::atomic<unsigned char>[]>(total);
    return 0;
}

int placed_put(void* ctx, uint64_t offset, const unsigned char* data, uint64_t n) {
    auto* p = static_cast<Placed*>(ctx);
    if (n == 0 || offset > p->text.size() || n > p->text.size() - offset) std::abort();
    for (uint64_t i = 0; i < n; ++i) {
        if (p->times[offset + i].fetch_add(1) != 0) std::abort();
    }
    std::memcpy(p->text.data() + offset, data, n);
    return 0;
}

constexpr uint64_t TEXT_MAX = uint64_t{256} << 10;

bool same(const ByteBuffer& a, const unsigned char* b, uint64_t n) {
    return a.len == n && (n == 0 || std::memcmp(a.data, b, n) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (size_t{1} << 20)) return 0;
    const unsigned char* csv = data + 1;
    const uint64_t len = size - 1;
    const int threads = 2 + data[0] % 8;
    const uint64_t range = 1 + data[0] / 8 % 32 * 4;

    const EncodeOptions one{.classify = csv_fast_classifier()};
    ByteBuffer want{};
    const char* want_message = nullptr;
    const int rc = colt1_encode_with(csv, len, one, &want, &want_message);
    if (want.len > TEXT_MAX) {
        std::free(want.data);
        return 0;
    }

    for (const CsvClassifyFn classify : {csv_fast_classifier(), static_cast<CsvClassifyFn>(nullptr)}) {
        EncodeOptions opts{.classify = classify, .threads = threads, .range_bytes = range};
        ByteBuffer got{};
        const char* message = nullptr;
        if (colt1_encode_with(csv, len, opts, &got, &message) != rc) std::abort();
        if (rc != 0 ? std::strcmp(message, want_message) != 0 || got.data != nullptr : !same(want, got.data, got.len))
            std::abort();
        std::free(got.data);

        for (const bool concurrent : {true, false}) {
            Placed placed;
            PlacedSink sink{placed_start, placed_put, &placed, concurrent};
            opts.slot_size = 1 + len % 23;
            message = nullptr;
            if (colt1_encode_placed_with(csv, len, opts, &sink, &message) != rc) std::abort();
            if (rc != 0 ? std::strcmp(message, want_message) != 0 || placed.starts != 0
                        : !same(want, placed.text.data(), placed.text.size()))
                std::abort();
            for (uint64_t i = 0; rc == 0 && i < placed.text.size(); ++i) {
                if (placed.times[i].load() != 1) std::abort();
            }
        }
    }
    std::free(want.data);
    return 0;
}
