/*
 * Measures an .xz stream backwards from its end offset, without decoding a block. The footer gives
 * the index's size, the decoded index gives the whole stream's length, and the header found at the
 * resulting start must agree with the footer. Each step relies on sizes checked by the one before
 * it. Bytes come through the caller's reader, and the in-memory variant supplies one over a
 * buffer. *out is written only on success.
 */
#include "container/xz_index.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>

#include "core/memory.h"

namespace {

constexpr uint64_t STREAM_HEADER = LZMA_STREAM_HEADER_SIZE; // = the footer's size, 12

int read_exact(const XzReadAt& read, uint64_t offset, unsigned char* buf, size_t len) {
    return read.fn(read.ctx, offset, buf, len) == 0 ? XZ_INDEX_OK : XZ_INDEX_READ;
}

} // namespace

int xz_read_memory(void* ctx, uint64_t offset, unsigned char* buf, size_t len) {
    const auto* m = static_cast<const XzMemory*>(ctx);
    // Testing offset first keeps the subtraction from wrapping, and offset + len, which could
    // overflow, is never formed. With 100 bytes, 20 at offset 90 are refused because only 10
    // remain.
    if (offset > m->len || len > m->len - offset) return -1;
    std::memcpy(buf, m->data + offset, len);
    return 0;
}

int xz_stream_sizes(const XzReadAt& read, uint64_t end, uint64_t memlimit, XzStreamSizes* out) {
    // The smallest stream: header, an empty index (8 bytes), footer.
    if (end < 2 * STREAM_HEADER + 8) return XZ_INDEX_NOT_STREAM;
    unsigned char footer[STREAM_HEADER];
    int rc = read_exact(read, end - STREAM_HEADER, footer, sizeof footer);
    if (rc != XZ_INDEX_OK) return rc;
    lzma_stream_flags footer_flags;
    if (lzma_stream_footer_decode(&footer_flags, footer) != LZMA_OK) return XZ_INDEX_NOT_STREAM;
    const uint64_t index_size = footer_flags.backward_size;
    // Leaves room for header and footer, so index_at below cannot wrap or fall inside the header.
    if (index_size > end - 2 * STREAM_HEADER) return XZ_INDEX_NOT_STREAM;
    if (index_size > memlimit) return XZ_INDEX_NO_MEMORY;
    // For an empty stream with end 32 and an 8-byte index this is 12, right after the header.
    const uint64_t index_at = end - STREAM_HEADER - index_size;
    auto* index_bytes = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(index_size)));
    if (index_bytes == nullptr) return XZ_INDEX_NO_MEMORY;
    rc = read_exact(read, index_at, index_bytes, static_cast<size_t>(index_size));
    if (rc != XZ_INDEX_OK) {
        std::free(index_bytes);
        return rc;
    }
    lzma_index* index = nullptr;
    // A copy, because liblzma writes the amount it needs here when the limit is too low.
    uint64_t limit = memlimit;
    size_t pos = 0;
    const lzma_ret ret = lzma_index_buffer_decode(&index, &limit, nullptr, index_bytes, &pos,
                                                  static_cast<size_t>(index_size));
    std::free(index_bytes);
    if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) return XZ_INDEX_NO_MEMORY;
    // The index must fill exactly the size the footer gave.
    if (ret != LZMA_OK || pos != index_size) {
        if (index != nullptr) lzma_index_end(index, nullptr);
        return XZ_INDEX_NOT_STREAM;
    }
    const uint64_t stream_size = lzma_index_stream_size(index);
    const uint64_t uncompressed = lzma_index_uncompressed_size(index);
    const uint64_t blocks = lzma_index_block_count(index);
    lzma_index_end(index, nullptr);
    // A stream longer than end would make start wrap below zero.
    if (stream_size > end || stream_size < 2 * STREAM_HEADER + index_size) return XZ_INDEX_NOT_STREAM;
    const uint64_t start = end - stream_size;
    unsigned char header[STREAM_HEADER];
    rc = read_exact(read, start, header, sizeof header);
    if (rc != XZ_INDEX_OK) return rc;
    lzma_stream_flags header_flags;
    if (lzma_stream_header_decode(&header_flags, header) != LZMA_OK ||
        lzma_stream_flags_compare(&header_flags, &footer_flags) != LZMA_OK)
        return XZ_INDEX_NOT_STREAM;
    *out = XzStreamSizes{start, uncompressed, blocks};
    return XZ_INDEX_OK;
}

// The source's length is end, so bytes after it are never read.
int xz_stream_sizes_in(const unsigned char* data, uint64_t end, uint64_t memlimit, XzStreamSizes* out) {
    XzMemory src{data, end};
    return xz_stream_sizes(XzReadAt{xz_read_memory, &src}, end, memlimit, out);
}
