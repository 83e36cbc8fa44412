// Byte scanning used by the hot loops of the COLT1 encoder and decoder.
// SSE2 is part of every x86-64 processor; other targets take the plain loops.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace colt1_scan {

// First byte in [p, end) that equals a or b, or end.
inline const unsigned char* find_either(const unsigned char* p, const unsigned char* end, unsigned char a,
                                        unsigned char b) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
        if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
#endif
    while (p < end && *p != a && *p != b) ++p;
    return p;
}

// First byte in [p, end) that equals c, or end.
inline const unsigned char* find_byte(const unsigned char* p, const unsigned char* end, unsigned char c) {
#if defined(__SSE2__)
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int m = _mm_movemask_epi8(_mm_cmpeq_epi8(x, vc));
        if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
#endif
    while (p < end && *p != c) ++p;
    return p;
}

// Number of bytes equal to c in [p, end), counting stops once it exceeds limit.
inline uint64_t count_byte(const unsigned char* p, const unsigned char* end, unsigned char c, uint64_t limit) {
    uint64_t n = 0;
#if defined(__SSE2__)
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    while (end - p >= 64) {
        for (int i = 0; i < 4; ++i) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            n += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vc)))));
        }
        p += 64;
        if (n > limit) return n;
    }
#endif
    for (; p < end; ++p) n += *p == c;
    return n;
}

} // namespace colt1_scan
