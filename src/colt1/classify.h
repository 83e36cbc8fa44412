// Classifying CSV bytes 64 at a time into the bit mask of the commas and
// LFs that end fields, so the encoder finds fields by taking set bits
// instead of looking at bytes.
//
// A quoted section opens with a quote at the start of a field, "" inside it
// stands for one quote, and it ends at a quote that is not followed by
// another. The bits inside quoted sections are found by a prefix XOR of the
// quote mask, which equals the split's rules exactly as long as every quote
// that opens a section stands at the start of a field (or right after the
// closing quote of an escaped pair, which is the same thing to a prefix
// XOR). A quote anywhere else (inside an unquoted field, or after a closed
// section) is ordinary data to the split but would toggle the XOR, so the
// classifier flags it and the caller classifies those blocks again with
// csv_classify_bytewise, which follows the split's rules for every quote.
#pragma once

#include <cstdint>

// What one block hands on to the next.
struct CsvScanState {
    uint64_t in_quotes = 0; // all ones when the last byte seen lies in a quoted section
    uint64_t may_open = 1;  // 1 when a quote as the next byte would open a section: start of input, after a delimiter or a quote
    uint64_t irregular = 0; // non-zero once a quote stood where it cannot open a section (see above)
    uint64_t quoted_lf = 0; // non-zero once an LF lay inside a quoted section
};

// Classifies `blocks` whole blocks of 64 bytes at `p`: delims[i] gets bit j
// set when byte 64*i+j is a comma or LF outside quoted sections. `st` is
// carried from the block before (a fresh state for the start of the input).
// The bytes classified are also stored at `copy` (which may be `p` itself):
// each byte is loaded once, so the masks describe exactly the bytes of the
// copy even while another process rewrites the input.
using CsvClassifyFn = void (*)(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                               unsigned char* copy);

// The classifiers, which give identical results: 0 the best the processor
// runs (AVX2 where present), 1 SSE2 (x86-64), 2 plain C++. A level this
// build or processor lacks gives the next one down.
CsvClassifyFn csv_classifier(int level);

// Classifies as a CsvClassifyFn does, by the split's rules taken quote by
// quote, whatever the quotes: a quote opens a section only at the start of
// a field (or right after the closing quote of a section, which makes the
// pair ""), anywhere else it is data. Never sets st->irregular, and leaves
// `st` as the other classifiers would have had they been able to follow the
// blocks, so they can take the blocks after. The encoder uses it for blocks
// the others flag, and for all blocks when it is given no classifier.
void csv_classify_bytewise(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                           unsigned char* copy);

// The classifier the encoder should use: level 0 where the build has a
// vector classifier, else null (csv_classify_bytewise for every block),
// because the byte-wise rules are faster than the plain C++ classifier (which
// stays as the reference for the others).
CsvClassifyFn csv_fast_classifier();

namespace colt1_classify {

// The helpers below are compiled both at the baseline and with -mavx2 (in
// classify_avx2.cpp). They have internal linkage so that every object keeps
// its own copies: with shared inline copies the linker would keep any one of
// them, and the baseline code could end up calling the one built for AVX2.
namespace {

// Bit i set when an odd number of bits 0..i of x are set.
inline uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The common step after the byte compares: quote, comma and LF masks of a
// block in, the delimiter mask out, given the quoted region `inside` (a
// prefix XOR of `quotes` carried over from the block before).
inline uint64_t fold_block(uint64_t quotes, uint64_t commas, uint64_t lfs, uint64_t inside, CsvScanState* st) {
    st->in_quotes = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    const uint64_t delims = (commas | lfs) & ~inside;
    st->quoted_lf |= lfs & inside;
    // An opening quote has `inside` set at its own bit; it must follow a
    // delimiter or a quote (a closing one, as the pair "" is), or start the input.
    const uint64_t openers = delims | quotes;
    const uint64_t may_open = (openers << 1) | st->may_open;
    st->irregular |= quotes & inside & ~may_open;
    st->may_open = openers >> 63;
    return delims;
}

} // namespace
} // namespace colt1_classify
