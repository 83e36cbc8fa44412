// The container file: a 26-byte header followed by one .xz stream that holds
// the COLT1 text of the original CSV file.
//
//   offset 0  8 bytes  magic "NARVO001"
//   offset 8  8 bytes  original size, little-endian
//   offset 16 8 bytes  transposed (COLT1) size, little-endian
//   offset 24 1 byte   xz preset 0..9
//   offset 25 1 byte   extreme flag 0 or 1
#pragma once

#include <cstdint>

#include "core/bytebuf.h"

inline constexpr char CONTAINER_MAGIC[8] = {'N', 'A', 'R', 'V', 'O', '0', '0', '1'};
inline constexpr uint64_t CONTAINER_HEADER_SIZE = 26;

struct ContainerHeader {
    uint64_t original_size;
    uint64_t transposed_size;
    uint8_t preset;
    uint8_t extreme;
};

// Unpacks the header at the start of `len` container bytes. Returns 0, or -1
// when there are fewer than 26 bytes, the magic differs, the preset is above
// 9 or the extreme byte above 1. Looks at nothing after the header.
int parse_container_header(const unsigned char* data, uint64_t len, ContainerHeader* out);

// Writes the 26 header bytes for `h` to `dst`, sizes least significant byte
// first whatever the host's byte order.
void write_container_header(const ContainerHeader& h, unsigned char dst[CONTAINER_HEADER_SIZE]);

// Outcomes of container_decode, one per failure the d command reports.
enum DecodeStatus {
    DECODE_OK = 0,
    DECODE_BAD_HEADER = 1,          // too short, wrong magic, preset or extreme byte
    DECODE_XZ_CORRUPT = 2,          // not one complete, intact .xz stream up to the end
    DECODE_TRANSPOSED_MISMATCH = 3, // the stream holds fewer bytes than the header says
    DECODE_COLT1 = 4,               // the COLT1 decoder refused the text
    DECODE_ORIGINAL_MISMATCH = 5,   // the rebuilt CSV length differs from the header
};

// Decompresses a whole container in memory: checks the header, decodes the
// .xz stream (which must end exactly at the end of the bytes) into exactly
// transposed_size bytes and rebuilds the CSV into `csv` (passed empty).
// Returns DECODE_OK or the failure, with *header filled once the header has
// been read, *decoded the stream's length for DECODE_TRANSPOSED_MISMATCH and
// *message the COLT1 decoder's text for DECODE_COLT1. The buffer of
// transposed_size bytes is allocated before anything is decoded; if that
// fails the process ends with "out of memory". Never prints.
int container_decode(const unsigned char* data, uint64_t len, ByteBuffer* csv, ContainerHeader* header,
                     uint64_t* decoded, const char** message);
