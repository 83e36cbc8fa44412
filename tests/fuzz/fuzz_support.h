// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "colt1/colt1.h"

// rows x cols as a COLT1 header at the start of `data` announces them, or
// 0 when the bytes do not start with a header line the decoder reads.
inline uint64_t header_table_size(const uint8_t* data, size_t size) {
    ColtHeader h{};
    uint64_t end = 0;
    bool canonical = false;
    const char* message = nullptr;
    if (colt1_read_header(data, size, &h, &end, &canonical, &message) != 0) return 0;
    return h.rows * h.cols;
}

// A progress callback that holds the count only rises: `ctx` is the last
// count told (a uint64_t), and a smaller one aborts.
inline void fuzz_rising_progress(void* ctx, uint64_t done) {
    auto* last = static_cast<uint64_t*>(ctx);
    if (done < *last) std::abort();
    *last = done;
}
