// The COLT1 column transpose: CSV bytes <-> COLT1 text.
//
// A COLT1 text is a header line "COLT1 rows cols crlf final_newline uniform\n",
// a "COUNTS n\n" line and blob of per-row field counts when the rows differ in
// length, then for every column a "COL n\n" line and a blob of the column's
// values joined by LF. The codecs here never print and never touch files;
// running out of memory is a failure like the others, with the message
// MSG_NO_MEMORY (core/memory.h), and what they hold is released.
#pragma once

#include <cstdint>

#include "core/bytebuf.h"
#include "core/growarray.h"
#include "core/memory.h"
#include "core/sink.h"

// A read-only view of one field inside a buffer that outlives the view.
struct FieldSpan {
    const unsigned char* ptr;
    uint64_t len;
};

// The five values of a COLT1 header line.
struct ColtHeader {
    uint64_t rows;
    uint64_t cols;
    int crlf;
    int final_newline;
    int uniform;
};

// Reads the header line at the start of the `len` bytes of a COLT1 text,
// as colt1_validate reads it (by the rules of sscanf's "%ld", each value
// clamped to the signed 32-bit range): the one reader of COLT1 header
// lines. Returns 0 with *header filled, *end the offset just past the
// line's LF and *canonical whether the line is exactly as colt1_encode
// writes it ("COLT1" and five blank-led decimal numbers, nothing else); or
// -1 with *message "COLT1: truncated header", "COLT1: header line too
// long", "COLT1: bad magic/header" or "COLT1: row/column counts
// inconsistent", the decoder's first four checks in their order.
int colt1_read_header(const unsigned char* text, uint64_t len, ColtHeader* header, uint64_t* end, bool* canonical,
                      const char** message);

inline constexpr const char* MSG_MIXED_ENDINGS =
    "mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them";
inline constexpr const char* MSG_RAW_NEWLINE =
    "field contains a raw newline (embedded newlines in quoted fields are not supported by the COLT1 transpose)";
inline constexpr const char* MSG_ROUNDTRIP_DIFFERS = "round-trip output differs from input";
// The encoder reads its input twice; this is the answer when the second
// reading differs from the first, which only another process rewriting a
// mapped file can cause.
inline constexpr const char* MSG_INPUT_CHANGED = "input changed while it was read";

// Splits `len` CSV bytes into rows and fields and appends their COLT1 text to
// `out` (which the caller passes empty). Returns 0, or -1 with *message set to
// MSG_NO_MEMORY, MSG_MIXED_ENDINGS or MSG_RAW_NEWLINE (or MSG_INPUT_CHANGED,
// see there) and `out` unchanged. `input` may be null when len is 0. `threads` (2 or more,
// at most COLT1_SPLIT_THREADS_MAX are used) splits and copies the rows on
// that many threads; the text and the messages are the same for every count.
// A text longer than `text_limit` bytes is refused with MSG_NO_MEMORY once
// the split has measured it, before it is allocated (the split's own
// tables hold a number per column and, for a table whose rows differ in
// length, one per row).
int colt1_encode(const unsigned char* input, uint64_t len, ByteBuffer* out, const char** message, int threads = 1,
                 uint64_t text_limit = UINT64_MAX);

// The length colt1_encode's text would have, in *text_len: the split and
// the layout, nothing copied. Returns 0, or -1 with *message set as
// colt1_encode sets it.
int colt1_measure(const unsigned char* input, uint64_t len, uint64_t* text_len, const char** message,
                  int threads = 1);

// colt1_encode for a caller that no longer needs the input afterwards: as
// the copy pass moves on, the memory of the input behind it is handed back
// to the system (see release_pages: a heap buffer then reads as zeros there,
// a private file mapping faults its pages back in from the file), so the
// input and the COLT1 text are not both whole in memory at the end. `input`
// must be a heap buffer or a private mapping of its own, which the caller
// still releases; it is left intact when the split refuses it
// (MSG_MIXED_ENDINGS, MSG_RAW_NEWLINE) and when memory runs out before the
// copy pass (which allocates nothing). Output and messages are colt1_encode's.
int colt1_encode_releasing(unsigned char* input, uint64_t len, ByteBuffer* out, const char** message,
                           int threads = 1, uint64_t text_limit = UINT64_MAX);

// Where colt1_encode_placed puts the text. `start` is called once, after the
// input has been accepted and before any `put`, with the text's exact
// length; `put` then receives every byte of the text exactly once, in
// pieces at their offsets and in no set order (neighbouring columns are
// written alternately). A non-zero return from either stops the encoder
// (start: at once; put: no more calls), which returns that value.
// `concurrent` says that `put` may be called from several threads at once
// (never with pieces that overlap): the encoder then places from threads
// of its own as well as the calling thread, and a put that returns
// non-zero stops every thread at its next put; puts already under way on
// other threads still finish, and the encoder returns the first non-zero
// value it was given. A sink without it gets every call from the calling
// thread. `start` always comes from the calling thread.
struct PlacedSink {
    int (*start)(void* ctx, uint64_t total);
    int (*put)(void* ctx, uint64_t offset, const unsigned char* data, uint64_t n);
    void* ctx;
    bool concurrent;
};

// colt1_encode_releasing with the text placed through `sink` instead of
// built in memory. Returns 0, -1 with *message set as colt1_encode sets it
// (no `start` call for a rejected input; MSG_NO_MEMORY may come after
// `start`, before any `put`, and MSG_INPUT_CHANGED after the pieces have
// been put), or a callback's value. `threads` splits the rows on threads as
// for colt1_encode. Besides the input it holds slots, a room per column
// that is put each time it fills:
//  - placed from the calling thread (threads below 2, an input too small
//    to cut, or a sink that is not `concurrent`): at most 8 MiB of slots in
//    all;
//  - copied and placed on threads (the split ran on threads and the sink
//    is `concurrent`): each copy thread has slots of its own, as large as
//    those of the calling thread alone (so at most 8 MiB), and there are
//    no more copy threads than 32 MiB of slots hold (at least 4; 12 for a
//    table of 10 columns, whose slots take 2.5 MiB);
//  - a table of more than 2,048 columns builds the text whole (on threads
//    as colt1_encode does) and places it in one piece.
// The text, the messages and the refusals are the same for every count of
// threads and every sink.
int colt1_encode_placed(unsigned char* input, uint64_t len, PlacedSink* sink, const char** message, int threads = 1);

// Reads the length line "<keyword> <number>\n" at text[*pos]. Returns 0 with
// *value set and *pos moved past the LF, or -1 with both left unchanged. The
// number follows strtoul rules in base 10 with a 32-bit result and must fill
// the 1..31 bytes after the blank.
int parse_length_line(const unsigned char* text, uint64_t len, uint64_t* pos, const char* keyword, uint64_t* value);

// Validates the whole COLT1 text and then appends the CSV bytes it stands for
// to `out` (passed empty). Returns 0, or -1 with *message set to a constant
// text beginning "COLT1: " or MSG_NO_MEMORY and `out` unchanged. Memory use is bounded by the
// text and the CSV it decodes to, never by the header's claims alone.
int colt1_decode(const unsigned char* text, uint64_t len, ByteBuffer* out, const char** message);

// A COLT1 text that colt1_validate accepted: its header values, where each
// column's blob lies, the row counts of a ragged table and the exact length
// of the CSV it stands for. Refers into the text, which must outlive it.
struct Colt1Plan {
    ColtHeader header{};
    const unsigned char* text_end = nullptr;
    GrowArray<uint32_t> counts{64};  // per-row field counts, ragged tables only
    GrowArray<FieldSpan> blobs{64};  // one per column
    uint64_t csv_len = 0;
};

// Validates the whole COLT1 text exactly as colt1_decode does and fills
// `plan` (passed fresh). Returns 0, or -1 with *message set as colt1_decode
// sets it (the plan then holds no more than its tables, which it releases).
// Writes nothing anywhere else.
int colt1_validate(const unsigned char* text, uint64_t len, Colt1Plan* plan, const char** message);

// Rebuilds the CSV bytes of a validated plan, in order, into `sink`: exactly
// plan->csv_len bytes. The plan is left as it was. Returns 0, -1 when its
// cursors cannot be had ("out of memory", before the sink has been given
// anything), or the first non-zero value that the sink's flush returned (a
// caller that must tell them apart stops with a value other than -1).
int colt1_rebuild(Colt1Plan* plan, ByteSink* sink);

// The most threads the encoder splits and copies a table on.
inline constexpr int COLT1_SPLIT_THREADS_MAX = 64;

// The most threads colt1_rebuild_threaded uses (its tables are this long).
inline constexpr int COLT1_REBUILD_THREADS_MAX = 64;
// The CSV bytes of a piece of colt1_rebuild_threaded, and the most cursors
// its table holds.
inline constexpr uint64_t COLT1_REBUILD_PIECE = uint64_t{1} << 20;
inline constexpr uint64_t COLT1_REBUILD_CURSORS_MAX = uint64_t{1} << 20;

// What colt1_validate and a rebuild on `threads` threads allocate for the
// `len`-byte text at `text`, besides the rebuilt CSV: the plan's tables as
// large as the header line's rows and columns make them (never more than
// the text can hold), the rebuild's cursors and, on threads, its cursor
// table and slots for a piece of about COLT1_REBUILD_PIECE bytes each. An
// estimate made before any table is allocated; 0 for a header line that
// colt1_validate refuses anyway.
uint64_t colt1_plan_memory(const unsigned char* text, uint64_t len, int threads);

// `threads` (1 or more, at most COLT1_REBUILD_THREADS_MAX) lowered, never
// below 1, until colt1_plan_memory of the text fits in `memory`: the count
// a rebuild runs with under a memory limit. The CSV is the same for every
// count.
int colt1_rebuild_threads_within(const unsigned char* text, uint64_t len, int threads, uint64_t memory);

// colt1_rebuild with the rows split over up to `threads` threads (at most
// COLT1_REBUILD_THREADS_MAX; a larger count uses that many): the same
// bytes in the same order into the same sink, whose flush is only ever
// called from the calling thread (a null flush takes the whole result into
// the window, as for colt1_rebuild). Besides the sink's window it holds two
// pieces of about 1 MiB of CSV per thread and a table of where each piece
// starts in every column, all allocated by the calling thread before any
// piece is rebuilt: -1 when they cannot be had, as for colt1_rebuild. Small
// tables, and threads below 2, take colt1_rebuild itself.
int colt1_rebuild_threaded(Colt1Plan* plan, ByteSink* sink, int threads);

// colt1_rebuild_threaded into `out`, whose storage grows once to the exact
// length; appends plan->csv_len bytes. Returns 0, or -1 ("out of memory")
// with the bytes of `out` as they were.
[[nodiscard]] int colt1_rebuild_buffer(Colt1Plan* plan, ByteBuffer* out, int threads);

// Appends to `starts` the offset of every section of a COLT1 text that
// colt1_encode made: 0 for the header line, then the COUNTS section if there
// is one, then each COL section. Stops at the first line it cannot read.
// Returns 0, or -1 ("out of memory") with `starts` holding a part of them.
[[nodiscard]] int colt1_section_starts(const unsigned char* text, uint64_t len, GrowArray<uint64_t>* starts);

// Encodes and decodes `len` bytes in memory and compares the result with the
// input. Returns 0, or -1 with *message set to the encoder's or decoder's
// message, MSG_NO_MEMORY or MSG_ROUNDTRIP_DIFFERS. `threads` (2 or more) splits the encoder
// and the rebuild over that many threads, as colt1_encode and
// colt1_rebuild_threaded do; the result is the same for every count.
// The text may take at most `memlimit` bytes, and with the decoder's tables
// and its window no more than that either (MSG_NO_MEMORY, checked before
// they are allocated).
int colt1_roundtrip(const unsigned char* input, uint64_t len, const char** message, int threads = 1,
                    uint64_t memlimit = UINT64_MAX);
