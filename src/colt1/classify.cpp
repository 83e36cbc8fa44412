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

namespace {

// The quote, comma and LF masks of the 64 bytes at `p`, which are also
// stored at `copy`.
inline void block_masks(const unsigned char* p, unsigned char* copy, uint64_t* q, uint64_t* c, uint64_t* l) {
    *q = *c = *l = 0;
#if defined(__SSE2__)
    const __m128i vq = _mm_set1_epi8('"');
    const __m128i vc = _mm_set1_epi8(',');
    const __m128i vl = _mm_set1_epi8('\n');
    for (int i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + 16 * i), x);
        *q |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vq)))) << (16 * i);
        *c |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vc)))) << (16 * i);
        *l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vl)))) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
        const unsigned char x = p[i];
        copy[i] = x;
        *q |= static_cast<uint64_t>(x == '"') << i;
        *c |= static_cast<uint64_t>(x == ',') << i;
        *l |= static_cast<uint64_t>(x == '\n') << i;
    }
#endif
}

// Bits s to e - 1 (0 <= s <= e <= 64).
inline uint64_t bit_range(int s, int e) {
    const uint64_t below_e = e == 64 ? ~uint64_t{0} : (uint64_t{1} << e) - 1;
    return below_e & ~((uint64_t{1} << s) - 1);
}

} // namespace

// The quotes of a block are taken one by one, in order: outside a section a
// quote opens one only right after a delimiter outside quotes, after the
// quote that closed a section, or where st->may_open says so at the block's
// start; inside, a quote closes the section. Everything else follows from
// the masks.
void csv_classify_bytewise(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                           unsigned char* copy) {
    bool inside = st->in_quotes != 0;
    uint64_t may_open = st->may_open;
    for (uint64_t b = 0; b < blocks; ++b, p += 64, copy += 64) {
        uint64_t q, c, l;
        block_masks(p, copy, &q, &c, &l);
        const uint64_t dl = c | l;
        uint64_t quoted = 0; // bits inside sections
        int start = 0;       // where the open section began in this block
        int closed = -2;     // the bit of the last closing quote
        for (uint64_t m = q; m != 0; m &= m - 1) {
            const int i = __builtin_ctzll(m);
            if (inside) {
                quoted |= bit_range(start, i);
                inside = false;
                closed = i;
            } else if (i == 0 ? may_open != 0 : (((dl >> (i - 1)) & 1) != 0 || closed == i - 1)) {
                inside = true;
                start = i;
            } // else a quote that is data
        }
        if (inside) quoted |= bit_range(start, 64);
        delims[b] = dl & ~quoted;
        st->quoted_lf |= l & quoted;
        may_open = (delims[b] >> 63) | (closed == 63 ? 1 : 0);
    }
    st->in_quotes = inside ? ~uint64_t{0} : 0;
    st->may_open = may_open;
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
