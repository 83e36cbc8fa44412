// The container file: a 26-byte header followed by one .xz stream that holds
// the COLT1 text of the original CSV file.
//
//   offset 0  8 bytes  magic "NARVO001"
//   offset 8  8 bytes  original size, little-endian
//   offset 16 8 bytes  transposed (COLT1) size, little-endian
//   offset 24 1 byte   xz preset 0..9
//   offset 25 1 byte   extreme flag 0 or 1
#pragma once

#include <cstddef>
#include <cstdint>

#include "colt1/colt1.h"
#include "container/xz.h"
#include "core/bytebuf.h"
#include "core/growarray.h"
#include "core/memory.h"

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

// Whether `len` bytes begin as a container does: a header that
// parse_container_header accepts, followed by the magic of an .xz stream
// header. A CSV file never holds those bytes there, so c uses it to refuse
// a container given as its table.
bool looks_like_container(const unsigned char* data, uint64_t len);

// The bytes of a table's start that looks_like_container reads: a table read
// in pieces is checked once this much of it (or all of a shorter one) is in.
inline constexpr uint64_t CONTAINER_LOOK_SIZE = CONTAINER_HEADER_SIZE + 6;

// The words of the container's failures, the same for the program (which
// puts the path before them) and the C interface.
inline constexpr const char* MSG_ALREADY_CONTAINER = "already a narvo container (use d to decompress)";
inline constexpr const char* MSG_XZ_COMPRESS_FAILED = "xz compression failed";
inline constexpr const char* MSG_NOT_CONTAINER = "not an NARVO file (bad magic/header)";
inline constexpr const char* MSG_XZ_CORRUPT = "xz stream corrupt or truncated";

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
    DECODE_NO_MEMORY = 6,           // a buffer or table could not be had ("out of memory")
    DECODE_JOIN = 7,                // members that do not join into one table (container/member_join.h; message)
};

// Room for any container_status_text.
inline constexpr size_t CONTAINER_STATUS_TEXT_MAX = 256;

// The text that tells a failed decompression's outcome `status` (not
// DECODE_OK), as d reports it after "<path>: ": the header `h` and the
// stream's decoded length `decoded` for DECODE_TRANSPOSED_MISMATCH, the
// COLT1 decoder's message `colt1_message` for DECODE_COLT1, the rebuilt
// length `rebuilt` for DECODE_ORIGINAL_MISMATCH; "out of memory" for
// DECODE_NO_MEMORY (which d reports without the path). Written to `out`
// (`cap` bytes, CONTAINER_STATUS_TEXT_MAX always enough), terminated.
void container_status_text(int status, const ContainerHeader& h, uint64_t decoded, uint64_t rebuilt,
                           const char* colt1_message, char* out, size_t cap);

// Reads the header and the end of the .xz stream behind it (its footer and
// index, xz_index.h), decoding nothing: fills *header and, on DECODE_OK,
// *text_len with the bytes the stream decodes to by its index. Returns
// DECODE_OK, DECODE_BAD_HEADER or DECODE_XZ_CORRUPT (the payload does not
// end as one whole stream that starts right behind the header, or its
// index cannot be read within the memory its own length allows: a few
// bytes a block, never counted against a call's limit). Never prints.
int container_measure(const unsigned char* data, uint64_t len, ContainerHeader* header, uint64_t* text_len);

// Checks the header and decodes the .xz stream, which must end exactly at
// the end of the `len` bytes, into a new heap buffer of exactly
// transposed_size bytes (*colt, released by the caller with free(), null on
// failure). Returns DECODE_OK, DECODE_BAD_HEADER, DECODE_XZ_CORRUPT or
// DECODE_TRANSPOSED_MISMATCH (with *decoded the stream's length); *header is
// filled once the header has been read. The header's transposed size is
// first held against the stream's index (container_measure): a header that
// says less than the index gives DECODE_XZ_CORRUPT at once, one that says
// more has the stream decoded into the index's length (never the header's)
// and then DECODE_TRANSPOSED_MISMATCH, as a decoder given the header's
// room would end. A header whose transposed size is above xz.memlimit (or
// beyond what the address space holds) gives DECODE_NO_MEMORY right after
// the header is read, before the stream is looked at. The buffer is
// allocated before anything is decoded; DECODE_NO_MEMORY also when it
// cannot be had, or when liblzma runs out of memory or would need more
// than what the buffer leaves of xz.memlimit. Every setting of `xz` but
// the limit gives the same outcome. Never prints.
int container_unpack(const unsigned char* data, uint64_t len, const XzSettings& xz, ContainerHeader* header,
                     unsigned char** colt, uint64_t* decoded);

// What a rebuild may allocate: the text's plan tables (colt1_plan_memory
// for `threads`) and, with csv_in_memory, the whole CSV in one buffer.
struct RebuildBudget {
    int threads = 1;
    uint64_t memlimit = UINT64_MAX;
    bool csv_in_memory = false;
};

// Validates an unpacked COLT1 text into `plan` (passed fresh) and compares
// the length of the CSV it stands for with the header. Returns DECODE_OK,
// DECODE_COLT1 (with *message the decoder's text), DECODE_ORIGINAL_MISMATCH
// (plan->csv_len is the rebuilt length) or DECODE_NO_MEMORY (with *message
// MSG_NO_MEMORY): memory ran out, the tables' estimate is above
// budget.memlimit (checked before any table is allocated), or, once the
// CSV's length has been checked, the tables and the CSV together are.
int container_check(const unsigned char* colt, const ContainerHeader& header, Colt1Plan* plan,
                    const char** message, const RebuildBudget& budget = RebuildBudget{});

// What the decode stage found in one member.
struct UnpackResult {
    ContainerHeader header{};      // once the header has been read
    uint64_t decoded = 0;          // with DECODE_TRANSPOSED_MISMATCH: the bytes the stream holds
    const char* message = nullptr; // with DECODE_COLT1: the decoder's text; MSG_NO_MEMORY from the check
    int rebuild_threads = 1;       // on DECODE_OK: the threads the rebuild may run on within the limit
};

// The decode stage of one member, or of one whole container, up to the
// rebuild: the header read, the stream decoded into `text` (reserved at
// the stream's length by its index, never the header's claim, and kept
// for the next member when it is large enough), the text validated into
// `plan` (passed fresh) and the CSV length it stands for compared with the
// header. xz.memlimit bounds the text, liblzma's decoder and the plan's
// tables together, and with `csv_in_memory` the rebuilt CSV as well: the
// rebuild gets `rebuild_threads`, or as many of them as its tables fit in
// beside the rest (colt1_rebuild_threads_within; the CSV is the same on
// any count), in r->rebuild_threads. Returns DECODE_OK, with `plan` ready
// for colt1_rebuild_threaded on r->rebuild_threads threads, or the first
// failure in this order: those of container_unpack, then those of
// container_check. Never prints.
int member_unpack(const unsigned char* data, uint64_t len, const XzSettings& xz, int rebuild_threads,
                  bool csv_in_memory, Room* text, Colt1Plan* plan, UnpackResult* r);

// member_unpack in its three steps, for a caller that decodes the stream
// on a pool of decoders shared by several members (xz_parallel.h):
// member_unpack_room reads the header and the index and reserves `text`
// (*text_len bytes, the stream's length by its index); the stream at
// data[CONTAINER_HEADER_SIZE, len) is then decoded into it, by the caller
// or by member_unpack_stream (the ordinary way, which also gives the
// outcome of a stream the pool refused, *decoded bytes decoded);
// member_unpack_check takes the `decoded` bytes found and does the rest.
// The three give member_unpack's outcome, step by step. Never print.
int member_unpack_room(const unsigned char* data, uint64_t len, const XzSettings& xz, Room* text,
                       UnpackResult* r, uint64_t* text_len);
int member_unpack_stream(const unsigned char* data, uint64_t len, const XzSettings& xz, unsigned char* text,
                         uint64_t text_len, uint64_t* decoded);
int member_unpack_check(const unsigned char* text, uint64_t decoded, const XzSettings& xz, int rebuild_threads,
                        bool csv_in_memory, Colt1Plan* plan, UnpackResult* r);

// The whole decompression in memory: member_unpack, and the rebuilt CSV
// appended to `csv` (passed empty) on success. Returns the
// first failure, with *rebuilt the rebuilt length for
// DECODE_ORIGINAL_MISMATCH and `csv` left empty. xz.memlimit bounds the
// text, the plan's tables and the CSV together. Never prints.
int container_decode(const unsigned char* data, uint64_t len, const XzSettings& xz, ByteBuffer* csv,
                     ContainerHeader* header, uint64_t* decoded, uint64_t* rebuilt, const char** message);

// How the threaded encoder lays a COLT1 text out: where its blocks end and
// the encoder options of each (container/xz_tuning.h). Follows the text and
// the preset alone, never the machine. Released when it goes out of scope.
struct BlockPlan {
    GrowArray<uint64_t> cuts{64};  // ncuts block ends, ascending
    GrowArray<uint8_t> tuning{64}; // ncuts + 1 option sets, when ncuts > 0
    size_t ncuts = 0;              // 0: one block, made as without threads
};

// Fills `plan` (passed fresh) for the text `colt`, of `len` bytes, and
// `preset` (with LZMA_PRESET_EXTREME or'ed in), running the option trials
// on up to `trials` threads. Returns 0, or -1 when memory runs out.
[[nodiscard]] int container_plan_blocks(const unsigned char* colt, uint64_t len, uint32_t preset, int trials,
                                        BlockPlan* plan);

// Outcomes of container_pack.
enum PackStatus {
    PACK_OK = 0,
    PACK_NO_MEMORY = 1, // the image could not be had, or liblzma ran out of memory (xz.h: XZ_NO_MEMORY)
    PACK_XZ_FAILED = 2, // liblzma's encoder failed otherwise
};

// Room that is always enough for the container of a COLT1 text of
// `text_len` bytes laid out with `ncuts` cuts; 0 when no buffer can hold it.
uint64_t container_pack_bound(uint64_t text_len, size_t ncuts);

// The container of a CSV of `csv_len` bytes whose COLT1 text is `colt`: the
// header for `preset` (0..9) and `extreme`, then one .xz stream made by
// xz_compress with `xz` (one block when `plan` is null or has no cuts,
// else the plan's blocks on xz.threads threads). The text is released here,
// whatever the outcome. The image is allocated first, container_pack_bound
// bytes, and counted against xz.memlimit (the encoder gets the rest of
// it). On PACK_OK *image (released by the caller with free()) holds
// *image_len bytes; otherwise it is null.
[[nodiscard]] int container_pack(ByteBuffer* colt, uint64_t csv_len, int preset, int extreme,
                                 const BlockPlan* plan, const XzSettings& xz, unsigned char** image,
                                 uint64_t* image_len);

// What container_pack's xz.memlimit is when a compression may use `memlimit`
// bytes in all and holds a COLT1 text of `text_len` bytes: the container's
// room and the encoder share what the text leaves, or the whole limit when
// the encoder hands the text back as it goes (`release_input`).
uint64_t container_pack_memlimit(uint64_t memlimit, uint64_t text_len, bool release_input);

// container_pack into the caller's `cap` bytes at `out`, which must be at
// least container_pack_bound for the text and the plan; xz.memlimit is the
// encoder's alone. Sets *image_len on PACK_OK.
[[nodiscard]] int container_pack_into(ByteBuffer* colt, uint64_t csv_len, int preset, int extreme,
                                      const BlockPlan* plan, const XzSettings& xz, unsigned char* out, size_t cap,
                                      uint64_t* image_len);
