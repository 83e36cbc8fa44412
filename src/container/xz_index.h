// The sizes of an .xz stream read from its end: its footer, its index and
// its header, never a block. This is how a stream is found and measured
// without decoding it: the footer (the last 12 bytes) tells the index's
// size, the index tells every block's sizes, and so where the stream starts
// and how many bytes it decodes to. Nothing here prints or touches files;
// the bytes come through the caller's reader.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads `len` bytes at `offset` of the caller's source into `buf`. Returns
// 0 when all of them were read, -1 otherwise.
struct XzReadAt {
    int (*fn)(void* ctx, uint64_t offset, unsigned char* buf, size_t len);
    void* ctx;
};

// A source of `len` bytes in memory, read by xz_read_memory (an XzReadAt's
// fn, with the XzMemory as its ctx).
struct XzMemory {
    const unsigned char* data;
    uint64_t len;
};
int xz_read_memory(void* ctx, uint64_t offset, unsigned char* buf, size_t len);

// What one stream's end says of it.
struct XzStreamSizes {
    uint64_t start;        // the stream takes [start, end) of the source
    uint64_t uncompressed; // the bytes it decodes to, by its index
    uint64_t blocks;       // its blocks, by its index
};

enum XzIndexStatus {
    XZ_INDEX_OK = 0,
    XZ_INDEX_NOT_STREAM = 1, // the bytes before `end` are not the end of one whole stream (bad footer,
                             // index or header, a size that does not fit, stream padding)
    XZ_INDEX_NO_MEMORY = 2,  // the index needs more than `memlimit` bytes, or memory ran out
    XZ_INDEX_READ = 3,       // the reader failed
};

// Reads the stream that ends at offset `end` of the source: its footer,
// its index (decoded with at most `memlimit` bytes of memory) and its
// stream header, whose flags must match the footer's. The stream must end
// exactly at `end`: stream padding before `end` is refused, as a single
// stream's decoder refuses it. Fills *out on XZ_INDEX_OK.
int xz_stream_sizes(const XzReadAt& read, uint64_t end, uint64_t memlimit, XzStreamSizes* out);

// The same for a stream that ends at `end` of the `end`-byte-or-longer
// buffer `data`.
int xz_stream_sizes_in(const unsigned char* data, uint64_t end, uint64_t memlimit, XzStreamSizes* out);
