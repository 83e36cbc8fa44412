// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/decimal.h"

// rows x cols as a COLT1 header at the start of `data` announces them (read
// leniently, saturating), or 0 when the bytes do not start with such a header.
inline uint64_t header_table_size(const uint8_t* data, size_t size) {
    if (size < 5 || data[0] != 'C' || data[1] != 'O' || data[2] != 'L' || data[3] != 'T' || data[4] != '1') return 0;
    size_t i = 5;
    uint64_t v[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        while (i < size && (data[i] == ' ' || (data[i] >= '\t' && data[i] <= '\r'))) ++i;
        if (i < size && (data[i] == '+' || data[i] == '-')) ++i;
        i = static_cast<size_t>(read_decimal(data + i, data + size, uint64_t{1} << 31, &v[k]) - data);
    }
    return v[0] * v[1];
}

// A progress callback that holds the count only rises: `ctx` is the last
// count told (a uint64_t), and a smaller one aborts.
inline void fuzz_rising_progress(void* ctx, uint64_t done) {
    auto* last = static_cast<uint64_t*>(ctx);
    if (done < *last) std::abort();
    *last = done;
}
