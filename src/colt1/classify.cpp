// The portable and SSE2 classifiers and the choice among them.
#include "colt1/classify.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using colt1_classify::fold_block;
using colt1_classify::prefix_xor;

#if defined(NARVO_HAVE_AVX2)
// classify_avx2.cpp, built for processors with AVX2 and PCLMUL.
void csv_classify_avx2(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims, unsigned char* copy);
#endif

namespace {

void classify_plain(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                    unsigned char* copy) {
    for (uint64_t b = 0; b < blocks; ++b, p += 64, copy += 64) {
        uint64_t q = 0, c = 0, l = 0;
        for (int i = 0; i < 64; ++i) {
            const unsigned char x = p[i];
            copy[i] = x;
            q |= static_cast<uint64_t>(x == '"') << i;
            c |= static_cast<uint64_t>(x == ',') << i;
            l |= static_cast<uint64_t>(x == '\n') << i;
        }
        delims[b] = fold_block(q, c, l, prefix_xor(q) ^ st->in_quotes, st);
    }
}

#if defined(__SSE2__)
void classify_sse2(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                   unsigned char* copy) {
    const __m128i vq = _mm_set1_epi8('"');
    const __m128i vc = _mm_set1_epi8(',');
    const __m128i vl = _mm_set1_epi8('\n');
    for (uint64_t b = 0; b < blocks; ++b, p += 64, copy += 64) {
        uint64_t q = 0, c = 0, l = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + 16 * i), x);
            q |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vq)))) << (16 * i);
            c |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vc)))) << (16 * i);
            l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vl)))) << (16 * i);
        }
        delims[b] = fold_block(q, c, l, prefix_xor(q) ^ st->in_quotes, st);
    }
}
#endif

} // namespace

void csv_classify_bytewise(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                           unsigned char* copy) {
    bool inside = st->in_quotes != 0;
    uint64_t may_open = st->may_open;
    uint64_t quoted_lf = 0;
    for (uint64_t b = 0; b < blocks; ++b, p += 64, copy += 64) {
        uint64_t m = 0;
        for (int i = 0; i < 64; ++i) {
            const unsigned char c = p[i];
            copy[i] = c;
            if (inside) {
                // A quote closes the section; one right after it opens it again.
                if (c == '"') {
                    inside = false;
                    may_open = 1;
                }
                quoted_lf |= c == '\n';
            } else if (c == ',' || c == '\n') {
                m |= uint64_t{1} << i;
                may_open = 1;
            } else if (c == '"' && may_open != 0) {
                inside = true;
            } else {
                may_open = 0; // data, a quote here too
            }
        }
        delims[b] = m;
    }
    st->in_quotes = inside ? ~uint64_t{0} : 0;
    st->may_open = may_open;
    st->quoted_lf |= quoted_lf;
}

CsvClassifyFn csv_classifier(int level) {
#if defined(NARVO_HAVE_AVX2)
    if (level <= 0 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul")) return csv_classify_avx2;
#endif
#if defined(__SSE2__)
    if (level <= 1) return classify_sse2;
#endif
    (void)level;
    return classify_plain;
}

CsvClassifyFn csv_fast_classifier() {
#if defined(__SSE2__)
    return csv_classifier(0);
#else
    return nullptr;
#endif
}
