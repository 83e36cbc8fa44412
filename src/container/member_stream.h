// Tables of any size in pieces: a table given in pieces of any size comes
// out as a file of members (container/members.h) in pieces, and a file of
// members given in pieces comes out as its table in pieces, each holding
// about one member at a time. Nothing here prints or touches files.
//
// Both run in steps the caller drives, as liblzma's lzma_code: write gives
// input and says how much was taken; while a made member (or a decoded
// member's table) waits, write takes nothing more, and read hands it out;
// finish says the input has ended.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>

#include "container/container.h"
#include "container/member_encode.h"
#include "container/member_join.h"
#include "container/thread_plan.h"
#include "core/bytebuf.h"

// The largest piece of one member: what the COLT1 text can hold.
inline constexpr uint64_t MEMBER_PIECE_MAX = 2147483647u;

// The member size of a table whose caller did not choose one, once it has
// turned out to be larger than MEMBER_PIECE_MAX: one member holds about
// this much of the table, so that the memory stays about two members'. On
// 15 cores at preset 6, a 1 GiB table in members of 256 MiB was 0.4 %
// smaller than as one member, and c took about as long (members flow on one
// pool of encoders, container/member_flow.h); members of 128 and 64 MiB
// took 1.12 and 1.30 times as long (each member's columns get their own
// option trials) and were 0.3 % larger. A member is also a reader's part
// (a Dask partition): 256 MiB of table is a usual partition's size.
inline constexpr uint64_t MEMBER_SIZE_DEFAULT = uint64_t{256} << 20;

// A table being compressed into members, as narvo c makes them: each member
// exactly the container of its piece with these settings. Fields are the
// encoder's; start it with member_encoder_init.
struct MemberEncoder {
    int preset;           // 0..9
    int extreme;          // 0 or 1
    StageThreads stages;  // the threads of each stage (container/thread_plan.h)
    uint64_t member_size; // 0: one member up to MEMBER_PIECE_MAX bytes, members of MEMBER_SIZE_DEFAULT beyond
    uint64_t memlimit;    // what one member's work may allocate besides its piece, as for one table
    uint64_t cut_size;    // the member size in use (0 while a table of no set size may still be one member)
    unsigned char* piece; // the table's bytes since the last cut
    uint64_t piece_len, piece_cap, scanned;
    unsigned char* image; // the last member made, until it is read
    uint64_t image_len, image_read;
    uint64_t members;     // made so far
    MemberJoin join;      // the members' rule over those made so far (member_join.h)
    bool finished;
    bool looked;          // the table's start has been checked for a container's
    int failed;           // the first failure, kept: every later call gives it again
    const char* message;  // with MEMBER_ENCODE_CSV: the encoder's text
};

// Starts an encoder (releasing nothing: pass a fresh one). `memlimit`
// (UINT64_MAX: none) bounds each member's transpose and compression as it
// bounds those of one table, the encoder running on fewer than
// stages.encoder threads where they would not fit beside the member's
// container (encoder_threads_within; the bytes are the same); the piece
// itself is the caller's choice of member size.
void member_encoder_init(MemberEncoder* e, int preset, int extreme, const StageThreads& stages,
                         uint64_t member_size, uint64_t memlimit = UINT64_MAX);

// Gives `len` bytes of the table; *taken says how many were taken (fewer
// while a made member waits to be read). Returns MEMBER_ENCODE_OK or a
// failure (which also every later call returns).
int member_encoder_write(MemberEncoder* e, const unsigned char* data, size_t len, size_t* taken);

// The table has ended: the last member is made (an empty table is one
// member, as c makes it). Read then drains the rest.
int member_encoder_finish(MemberEncoder* e);

// Copies up to `cap` bytes of the members made so far to `out`; *got 0
// when nothing waits (after finish: the whole file has been given).
int member_encoder_read(MemberEncoder* e, unsigned char* out, size_t cap, size_t* got);

// Releases what the encoder holds.
void member_encoder_end(MemberEncoder* e);

// A file of members being decompressed into its table, member by member,
// with every check of a single container's decompression. Outcomes are
// DecodeStatus values (container.h), worded by container_status_text with
// the fields below; a header that is not a container's is
// DECODE_BAD_HEADER for the first member and DECODE_XZ_CORRUPT after (the
// bytes after a whole member are then not a member).
struct MemberDecoder {
    int threads;                // liblzma's decoder threads (1: one)
    uint64_t memlimit;          // what one member's decoding may allocate, as for one container; UINT64_MAX: no limit
    unsigned char head[CONTAINER_HEADER_SIZE];
    size_t head_len;
    bool in_stream;             // the header is read and its stream is being decoded
    lzma_stream xz;
    unsigned char* colt;        // the member's COLT1 text as decoded
    uint64_t colt_len, colt_cap;
    ByteBuffer csv;             // the last member's table, until it is read
    uint64_t csv_read;
    uint64_t members;           // decoded so far
    MemberJoin join;            // the members' rule over those decoded (DECODE_JOIN when broken)
    int failed;                 // the first failure, kept
    ContainerHeader header;     // the member being decoded
    uint64_t decoded, rebuilt;  // for container_status_text
    const char* message;        // with DECODE_COLT1 and DECODE_JOIN
};

void member_decoder_init(MemberDecoder* d, int threads, uint64_t memlimit);

// Gives `len` bytes of the file; *taken says how many were taken (fewer
// while a member's table waits to be read).
int member_decoder_write(MemberDecoder* d, const unsigned char* data, size_t len, size_t* taken);

// The file has ended: DECODE_OK when it ended after a whole member, else
// the failure (a file of no member or less than a header:
// DECODE_BAD_HEADER; a member cut short: DECODE_XZ_CORRUPT).
int member_decoder_finish(MemberDecoder* d);

// Copies up to `cap` bytes of the table decoded so far to `out`; *got 0
// when nothing waits.
int member_decoder_read(MemberDecoder* d, unsigned char* out, size_t cap, size_t* got);

void member_decoder_end(MemberDecoder* d);
