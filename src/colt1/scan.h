// Byte scanning used by the hot loops of the COLT1 encoder and decoder.
// SSE2 is part of every x86-64 processor; other targets take the plain loops.
#pragma once

#include <cstddef>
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

// Bit i set when byte i of the 64 bytes at p equals a or b.
inline uint64_t mask64_either(const unsigned char* p, unsigned char a, unsigned char b) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        uint64_t part = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb))));
        m |= part << (16 * i);
    }
    return m;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] == a || p[i] == b) << i;
    return m;
#endif
}

// Number of bytes equal to c in [p, end); counting stops once it exceeds limit.
inline uint64_t count_byte(const unsigned char* p, const unsigned char* end, unsigned char c, uint64_t limit) {
    uint64_t n = 0;
#if defined(__SSE2__)
    // Per-byte counters (a match is -1, so subtracting adds one), summed with
    // psadbw before any of them can overflow.
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i acc = zero;
        for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16) {
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), vc));
        }
        __m128i sums = _mm_sad_epu8(acc, zero);
        n += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
        if (n > limit) return n;
    }
#endif
    for (; p < end; ++p) n += *p == c;
    return n;
}

// Copies n bytes from src to dst. When both sides have 16 bytes of room, a
// short field is moved with one 16-byte load and store, which is much
// cheaper than a call to memcpy for the few bytes of a typical CSV value.
inline void copy_short(unsigned char* dst, const unsigned char* src, uint64_t n, bool room16) {
#if defined(__SSE2__)
    if (n <= 16 && room16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        return;
    }
#else
    (void)room16;
#endif
    std::memcpy(dst, src, static_cast<size_t>(n));
}

} // namespace colt1_scan
