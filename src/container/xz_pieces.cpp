#include "container/xz_pieces.h"

#include <lzma.h>

#include <algorithm>

#include "container/xz.h"

namespace {

// Input handed to the raw encoder at a time: small enough that progress
// moves several times a second at the slowest preset, large enough that the
// calls cost nothing.
constexpr size_t PIECE = size_t{256} << 10;

// LZMA2's stored chunks: at most 64 KiB each, behind a 3-byte header.
constexpr uint64_t LZMA2_CHUNK_MAX = uint64_t{1} << 16;
constexpr uint64_t LZMA2_CHUNK_HEADER = 3;
constexpr uint64_t COMPRESSED_SIZE_MAX =
    (LZMA_VLI_MAX - LZMA_BLOCK_HEADER_SIZE_MAX - LZMA_CHECK_SIZE_MAX) & ~uint64_t{3};
constexpr size_t CRC64_SIZE = 8;

// What `len` bytes take as stored LZMA2 chunks with the end marker; 0 when
// that is more than a block may hold. The single-call encoder sizes the
// block header for this and gives up compressing past it.
uint64_t lzma2_bound(uint64_t len) {
    if (len > COMPRESSED_SIZE_MAX) return 0;
    const uint64_t overhead = (len + LZMA2_CHUNK_MAX - 1) / LZMA2_CHUNK_MAX * LZMA2_CHUNK_HEADER + 1;
    if (COMPRESSED_SIZE_MAX - overhead < len) return 0;
    return len + overhead;
}

void report(const XzProgress& p, uint64_t done) {
    if (p.fn != nullptr) p.fn(p.ctx, done);
}

// FAILED and OUT_OF_MEMORY are xz.h's XZ_FAILED and XZ_NO_MEMORY.
enum { FITS = 0, GROWS = 1, FAILED = XZ_FAILED, OUT_OF_MEMORY = XZ_NO_MEMORY };

// The block as LZMA2 data behind its header, the header written last with
// the real compressed size into the room sized for the bound. GROWS when
// the data would not fit in the bound (or the room), with nothing written
// that counts; the CRC64 of the input is left in *crc on FITS.
int encode_lzma2(lzma_block* block, const unsigned char* in, uint64_t len, unsigned char* out, size_t* pos,
                 size_t out_size, const XzProgress& progress, uint64_t* crc) {
    if (lzma_block_header_size(block) != LZMA_OK) return FAILED;
    if (out_size - *pos <= block->header_size) return GROWS;
    const size_t start = *pos;
    const size_t data = start + block->header_size;
    const size_t limit = out_size - data > block->compressed_size ? data + static_cast<size_t>(block->compressed_size)
                                                                   : out_size;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (const lzma_ret init = lzma_raw_encoder(&strm, block->filters); init != LZMA_OK) {
        lzma_end(&strm);
        return xz_failure(init);
    }
    strm.next_out = out + data;
    strm.avail_out = limit - data;
    uint64_t fed = 0;
    *crc = 0;
    lzma_ret ret;
    for (;;) {
        if (strm.avail_in == 0 && fed < len) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - fed, PIECE));
            strm.next_in = in + fed;
            strm.avail_in = piece;
            *crc = lzma_crc64(in + fed, piece, *crc);
            fed += piece;
        }
        ret = lzma_code(&strm, fed == len ? LZMA_FINISH : LZMA_RUN);
        // A full output that is not the end means more is to come: the
        // data does not fit.
        if (ret != LZMA_OK || strm.avail_out == 0) break;
        report(progress, fed - strm.avail_in);
    }
    const uint64_t produced = strm.total_out;
    lzma_end(&strm);
    if (ret == LZMA_OK || ret == LZMA_BUF_ERROR) return GROWS;
    if (ret != LZMA_STREAM_END) return xz_failure(ret);
    block->compressed_size = produced;
    if (lzma_block_header_encode(block, out + start) != LZMA_OK) return FAILED;
    *pos = data + static_cast<size_t>(produced);
    return FITS;
}

// The block as stored LZMA2 chunks, under a header that names the smallest
// dictionary (nothing is looked up in it) and the bound as compressed size.
int encode_stored(lzma_block* block, const unsigned char* in, uint64_t len, unsigned char* out, size_t* pos,
                  size_t out_size) {
    lzma_options_lzma stored{};
    stored.dict_size = LZMA_DICT_SIZE_MIN;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &stored}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_filter* own = block->filters;
    block->filters = filters;
    bool ok = lzma_block_header_size(block) == LZMA_OK &&
              out_size - *pos >= block->header_size + block->compressed_size &&
              lzma_block_header_encode(block, out + *pos) == LZMA_OK;
    block->filters = own;
    if (!ok) return FAILED;
    *pos += block->header_size;
    unsigned char control = 0x01; // the first chunk resets the dictionary
    for (uint64_t at = 0; at < len;) {
        const size_t n = static_cast<size_t>(std::min(len - at, LZMA2_CHUNK_MAX));
        out[(*pos)++] = control;
        control = 0x02;
        out[(*pos)++] = static_cast<unsigned char>((n - 1) >> 8);
        out[(*pos)++] = static_cast<unsigned char>((n - 1) & 0xFF);
        std::copy(in + at, in + at + n, out + *pos);
        *pos += n;
        at += n;
    }
    out[(*pos)++] = 0x00; // end marker
    return FITS;
}

// The block: data, padding to a multiple of four, CRC64, within `out_size`.
int encode_block(lzma_block* block, const unsigned char* in, uint64_t len, unsigned char* out, size_t* pos,
                 size_t out_size, const XzProgress& progress) {
    out_size -= (out_size - *pos) & 3;
    if (out_size - *pos <= CRC64_SIZE) return FAILED;
    out_size -= CRC64_SIZE;
    block->uncompressed_size = len;
    block->compressed_size = lzma2_bound(len);
    if (block->compressed_size == 0) return FAILED;
    uint64_t crc = 0;
    int r = encode_lzma2(block, in, len, out, pos, out_size, progress, &crc);
    if (r == FAILED || r == OUT_OF_MEMORY) return r;
    if (r == GROWS) {
        if (encode_stored(block, in, len, out, pos, out_size) != FITS) return FAILED;
        crc = lzma_crc64(in, static_cast<size_t>(len), 0);
    }
    for (uint64_t i = block->compressed_size; (i & 3) != 0; ++i) out[(*pos)++] = 0x00;
    for (size_t i = 0; i < CRC64_SIZE; ++i) out[(*pos)++] = static_cast<unsigned char>(crc >> (8 * i));
    return FITS;
}

} // namespace

int xz_compress_pieces(const unsigned char* in, uint64_t len, unsigned char* out, size_t cap, size_t* out_len,
                       uint32_t preset, const XzProgress& progress) {
    *out_len = 0;
    if (len > SIZE_MAX) return -1;
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, preset)) return -1;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for the header and the footer, the footer's kept back.
    if (cap <= 2 * LZMA_STREAM_HEADER_SIZE) return -1;
    const size_t out_size = cap - LZMA_STREAM_HEADER_SIZE;
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    if (lzma_stream_header_encode(&flags, out) != LZMA_OK) return -1;
    size_t pos = LZMA_STREAM_HEADER_SIZE;

    // Empty input makes no block, and an empty index.
    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    if (len > 0) {
        if (const int r = encode_block(&block, in, len, out, &pos, out_size, progress); r != FITS)
            return r == OUT_OF_MEMORY ? XZ_NO_MEMORY : XZ_FAILED;
    }

    lzma_index* index = lzma_index_init(nullptr);
    if (index == nullptr) return XZ_NO_MEMORY;
    lzma_ret ret = LZMA_OK;
    if (len > 0) ret = lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), block.uncompressed_size);
    if (ret == LZMA_OK) {
        ret = lzma_index_buffer_encode(index, out, &pos, out_size);
        flags.backward_size = lzma_index_size(index);
    }
    lzma_index_end(index, nullptr);
    if (ret != LZMA_OK) return xz_failure(ret);
    if (lzma_stream_footer_encode(&flags, out + pos) != LZMA_OK) return XZ_FAILED;
    *out_len = pos + LZMA_STREAM_HEADER_SIZE;
    return 0;
}
