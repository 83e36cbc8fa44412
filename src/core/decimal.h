// Reading a run of decimal digits, for the readers whose rules are exactly
// that (NARVO_THREADS, the fuzz targets' look at a COLT1 header). The
// preset's atoi-like reading and the COLT1 header and length lines follow
// rules of their own and have their own readers.
#pragma once

#include <cstdint>

// Reads the decimal digits that start at `p` (stopping at `end` or the first
// other byte) as one number into *value, saturating at `limit`: a larger
// number reads as `limit`. Returns the position after the last digit, which
// is `p` itself (with *value 0) when there is none. Never fails.
template <typename Char>
const Char* read_decimal(const Char* p, const Char* end, uint64_t limit, uint64_t* value) {
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const auto d = static_cast<uint64_t>(*p - '0');
        v = (d > limit || v > (limit - d) / 10) ? limit : v * 10 + d; // v * 10 + d > limit: saturate
    }
    *value = v;
    return p;
}
