// The AVX2 classifier; this file alone is built with -mavx2 -mpclmul, and
// csv_classifier picks it only on a processor that has both. What it includes
// must give it no function of external linkage besides its own (the
// baseline_isa test checks this).
#include <immintrin.h>

#include "colt1/classify.h"

void csv_classify_avx2(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims, unsigned char* copy);

void csv_classify_avx2(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims, unsigned char* copy) {
    const __m256i vq = _mm256_set1_epi8('"');
    const __m256i vc = _mm256_set1_epi8(',');
    const __m256i vl = _mm256_set1_epi8('\n');
    const __m128i ones = _mm_set1_epi64x(-1);
    for (uint64_t b = 0; b < blocks; ++b, p += 64, copy += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 32), hi);
        auto mask = [](__m256i x0, __m256i x1, __m256i v) {
            const uint32_t m0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, v)));
            const uint32_t m1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, v)));
            return static_cast<uint64_t>(m0) | static_cast<uint64_t>(m1) << 32;
        };
        const uint64_t q = mask(lo, hi, vq);
        const uint64_t c = mask(lo, hi, vc);
        const uint64_t l = mask(lo, hi, vl);
        // Carry-less multiplication by all ones is the prefix XOR.
        const uint64_t px = static_cast<uint64_t>(
            _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(q)), ones, 0)));
        delims[b] = colt1_classify::fold_block(q, c, l, px ^ st->in_quotes, st);
    }
}
