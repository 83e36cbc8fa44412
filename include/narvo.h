/* libnarvo: lossless CSV compression (a column transpose, then one .xz
 * stream behind a 26-byte header), in memory.
 *
 * The header is C99 (or later) and C++: it uses `long long` and
 * <stdint.h>, which C89/C90 lacks.
 *
 * Every call works on bytes the caller hands over; nothing here prints,
 * ends the process, installs a signal handler, reads the environment or
 * touches a file. Results come either in a buffer the library allocates
 * (narvo_buffer, released with narvo_free) or in the caller's own buffer
 * (the *_into calls, sized by narvo_compress_bound and
 * narvo_decompressed_size). On failure nothing is allocated, a library
 * result is left empty and a caller's buffer holds no defined bytes.
 *
 * Growth without breaking binaries: the settings of a call live in an
 * opaque context (narvo_cctx for compression, narvo_dctx for
 * decompression) that the library allocates and the caller changes through
 * narvo_*_set with a narvo_param, as libzstd's contexts; a later version
 * adds parameters and calls, never fields a caller's binary would have to
 * know. The one record the caller fills for the library, narvo_info,
 * begins with its own size, which the caller sets to sizeof(narvo_info):
 * the library writes no field beyond that size, so a binary built against
 * this header keeps working with a later library whose narvo_info has
 * grown at its end. narvo_error keeps its layout (a code and a 256-byte
 * message) in every 1.x version. The shared library's symbols carry the
 * version NARVO_1.0; what later versions add gets versions of its own.
 *
 * Threads: calls on different data may run at the same time on different
 * threads. A call shares nothing with another call but its arguments: the
 * input bytes may be read by several calls at once, while a result, a
 * context and an error record belong to one call at a time (a context may
 * serve many calls one after the other). A call with threads other than 1
 * starts its own helper threads and joins them before it returns; they run
 * with every signal blocked except the fault signals (SIGBUS, SIGSEGV,
 * SIGFPE, SIGILL), which the kernel delivers to the thread that raised
 * them.
 *
 * Memory: NARVO_PARAM_MEMLIMIT bounds what a call allocates, as liblzma's
 * memlimit does. A call works out what it needs from what it has read
 * (the container's header and the .xz stream's index, the COLT1 text's
 * header, the CSV's rows and columns) before it allocates, and fails with
 * NARVO_ERROR_MEMORY, "out of memory", when that is more than the limit;
 * liblzma's coders get the rest of the limit as theirs, and the threaded
 * coders use fewer threads while more would not fit in it (the result is
 * the same), so that a call fails only when one thread would not fit
 * either. An allocation that fails, and liblzma's own memory errors, give
 * the same code.
 *
 * Errors: every call returns NARVO_OK (0) or one of the codes below, and
 * fills an error record, when one is given, with the code and the message
 * the narvo program prints for the same failure, without its "narvo: "
 * prefix and the file's name.
 */
#ifndef NARVO_H
#define NARVO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NARVO_SHARED_BUILD) && defined(__GNUC__)
#define NARVO_API __attribute__((visibility("default")))
#else
#define NARVO_API
#endif

/* The library's version, as the narvo program's help text shows it:
 * NARVO_VERSION_MAJOR, NARVO_VERSION_MINOR and NARVO_VERSION_STRING ("1.0"),
 * in narvo_version.h, which the build writes from the project's version
 * (installed beside this header; in a build tree it is under
 * <build>/include, which the CMake targets narvo_static and narvo_shared put
 * on the include path). */
#include "narvo_version.h"
#define NARVO_VERSION_NUMBER (NARVO_VERSION_MAJOR * 1000 + NARVO_VERSION_MINOR)

/* The version of the library actually linked, "1.0". */
NARVO_API const char* narvo_version(void);
/* The same as a number, NARVO_VERSION_NUMBER of the linked library. */
NARVO_API unsigned narvo_version_number(void);

/* Largest CSV input the codec takes: 2,147,483,647 bytes. */
#define NARVO_MAX_INPUT 2147483647u

/* Size of the container header in front of the .xz stream. */
#define NARVO_HEADER_SIZE 26

typedef enum narvo_code {
    NARVO_OK = 0,
    NARVO_ERROR_MEMORY = 1,        /* "out of memory": an allocation failed, liblzma ran out of memory,
                                      or the call needs more than its NARVO_PARAM_MEMLIMIT */
    NARVO_ERROR_ARGUMENT = 2,      /* a null pointer ("null argument"), a parameter or value a context
                                      does not take (the setters return the code alone) */
    NARVO_ERROR_TOO_LARGE = 3,     /* an input of more than NARVO_MAX_INPUT bytes: "bad size" */
    NARVO_ERROR_CSV = 4,           /* the transpose refuses the CSV (mixed line endings, a quoted newline);
                                      members that do not join into one table (narvo_dstream) */
    NARVO_ERROR_IS_CONTAINER = 5,  /* a container given as CSV: "already a narvo container (use d to decompress)" */
    NARVO_ERROR_COMPRESS = 6,      /* "xz compression failed" */
    NARVO_ERROR_HEADER = 7,        /* "not an NARVO file (bad magic/header)" */
    NARVO_ERROR_CORRUPT = 8,       /* "xz stream corrupt or truncated" */
    NARVO_ERROR_TRANSPOSED = 9,    /* "transposed size mismatch (header says N, got M)": found from the
                                      stream's index before the header's size is allocated */
    NARVO_ERROR_COLT1 = 10,        /* the COLT1 text is refused: "COLT1 decode failed: COLT1: ..." from
                                      narvo_decompress, "COLT1: ..." from narvo_colt1_decode */
    NARVO_ERROR_ORIGINAL = 11,     /* "output size mismatch (header says N, got M)" */
    NARVO_ERROR_ROUNDTRIP = 12,    /* narvo_check: the round trip did not give the input back */
    NARVO_ERROR_BUFFER = 13,       /* a *_into call: "output buffer too small" */
    NARVO_ERROR_READ = 14,         /* narvo_list_members: the caller's reader failed: "cannot read" */
    NARVO_ERROR_PROGRAM = 15       /* a call the caller's program should not make, as liblzma's
                                      LZMA_PROG_ERROR: *_write on a stream after its *_finish
                                      ("write after finish") */
} narvo_code;

/* What a failed call says: its code and the program's message text. */
typedef struct narvo_error {
    int code;
    char message[256];
} narvo_error;

/* The text of a code alone, without the details a call adds (for
 * NARVO_ERROR_CSV and NARVO_ERROR_COLT1 only a summary): a static string. */
NARVO_API const char* narvo_code_text(int code);

/* ---- contexts: the settings of the calls ---- */

/* The parameters of the contexts. Values outside a parameter's range, and
 * a parameter the context does not take, are refused with
 * NARVO_ERROR_ARGUMENT and leave the context as it was. Later versions add
 * parameters after these. */
typedef enum narvo_param {
    NARVO_PARAM_PRESET = 1,   /* cctx: the xz preset 0..9 (-p N); 6 by default */
    NARVO_PARAM_EXTREME = 2,  /* cctx: 1 for the extreme variant of the preset (-e), 0 (the default) not */
    NARVO_PARAM_THREADS = 3,  /* cctx, dctx: as NARVO_THREADS: 1 (the default) one thread, 0 one per
                                 processor, N up to N (at most 16384); any count of 2 or more gives the
                                 same bytes. Under NARVO_PARAM_MEMLIMIT a call runs on fewer threads
                                 where that many would not fit, as liblzma's memlimit_threading */
    NARVO_PARAM_MEMLIMIT = 4, /* cctx, dctx: the most bytes a call may allocate; 0 (the default): no limit
                                 (for the streams: the most one member's work may allocate) */
    NARVO_PARAM_MEMBER_SIZE = 5, /* cctx: bytes of table per member of narvo_cstream (NARVO_MEMBER_SIZE of
                                    narvo c); 0 (the default): one member up to NARVO_MAX_INPUT bytes of
                                    table, members of 256 MiB of table beyond */
    NARVO_PARAM_MAX_ENUM = 0x7fffffff /* not a parameter: keeps the type as wide as an int, so that a
                                         parameter of a later version reaches an older library intact */
} narvo_param;

/* Settings of compression: narvo_compress, narvo_compress_into,
 * narvo_compress_bound, narvo_check and narvo_colt1_encode. */
typedef struct narvo_cctx narvo_cctx;
/* Settings of decompression: narvo_decompress, narvo_decompress_into and
 * narvo_colt1_decode. */
typedef struct narvo_dctx narvo_dctx;

/* A new context with the defaults; null when memory runs out. Every call
 * that takes a context takes null for the defaults too. */
NARVO_API narvo_cctx* narvo_cctx_create(void);
NARVO_API narvo_dctx* narvo_dctx_create(void);

/* Releases a context; null is ignored. */
NARVO_API void narvo_cctx_free(narvo_cctx* ctx);
NARVO_API void narvo_dctx_free(narvo_dctx* ctx);

/* Sets one parameter. Returns NARVO_OK or NARVO_ERROR_ARGUMENT. */
NARVO_API int narvo_cctx_set(narvo_cctx* ctx, narvo_param param, long long value);
NARVO_API int narvo_dctx_set(narvo_dctx* ctx, narvo_param param, long long value);

/* Reads one parameter into *value. Returns NARVO_OK or
 * NARVO_ERROR_ARGUMENT. */
NARVO_API int narvo_cctx_get(const narvo_cctx* ctx, narvo_param param, long long* value);
NARVO_API int narvo_dctx_get(const narvo_dctx* ctx, narvo_param param, long long* value);

/* ---- results ---- */

/* A result the library allocated: `size` bytes at `data`; a result of no
 * bytes has `data` null. A call overwrites the result it is given without
 * releasing it. */
typedef struct narvo_buffer {
    unsigned char* data;
    size_t size;
} narvo_buffer;

/* Releases a result's bytes and empties it; an empty or null buffer is
 * left as it is. */
NARVO_API void narvo_free(narvo_buffer* buf);

/* ---- compression ---- */

/* Compresses `len` CSV bytes into a container (`narvo c`): the same bytes
 * the program writes for the same input and settings. */
NARVO_API int narvo_compress(narvo_cctx* ctx, const void* csv, size_t len, narvo_buffer* out, narvo_error* err);

/* Room that is always enough for the container of these `len` CSV bytes:
 * the header, and the .xz stream's worst case for the COLT1 text of the
 * table. The text's length follows from the table's shape (a row of many
 * fields followed by many short rows makes a text far longer than the
 * CSV), so the query reads the CSV's rows and fields once, as the first
 * pass of a compression does, holding a number per column (and per row
 * when the rows differ in length). Returns 0 when the CSV would be refused
 * (too large, not transposable, a container) or memory runs out. */
NARVO_API size_t narvo_compress_bound(const void* csv, size_t len);

/* narvo_compress into the caller's `cap` bytes at `dst`: the container's
 * length in *written. Fails with NARVO_ERROR_BUFFER when it does not fit
 * (never with a cap of narvo_compress_bound). */
NARVO_API int narvo_compress_into(narvo_cctx* ctx, const void* csv, size_t len, void* dst, size_t cap,
                                  size_t* written, narvo_error* err);

/* ---- decompression ---- */

/* The whole-buffer calls below take one container or a file of members
 * (containers back to back, as `narvo d` takes them; see "tables of any
 * size" below): bytes whose members narvo_list_members finds from their end
 * are two or more members, whose tables are joined in order; any other bytes
 * are one container, and refused as such. Each member is decoded and
 * checked as one container, the first that fails giving its code and
 * message after the members before it were decoded. A null `container`
 * with `len` 0 is an empty input (NARVO_ERROR_HEADER). */

/* The length of the CSV that a container decompresses to: its header's
 * original size, once the header's transposed size has been checked
 * against the .xz stream's index (read from the stream's end, nothing
 * decoded); for a file of members the sum of its members' sizes
 * (NARVO_ERROR_MEMORY when it exceeds what a uint64_t holds). Fails as
 * narvo_decompress would for a bad header, an unreadable stream end ("xz
 * stream corrupt or truncated") or a transposed size that the index
 * contradicts; a container it accepts may still fail to decompress. */
NARVO_API int narvo_decompressed_size(const void* container, size_t len, uint64_t* size, narvo_error* err);

/* Decompresses a whole container (`narvo d`), or a file of members, into
 * the original CSV bytes. The memory limit bounds each member's work and
 * the joined table held so far together. */
NARVO_API int narvo_decompress(narvo_dctx* ctx, const void* container, size_t len, narvo_buffer* out,
                               narvo_error* err);

/* narvo_decompress into the caller's `cap` bytes at `dst`: the CSV's
 * length in *written. Fails with NARVO_ERROR_BUFFER, before anything is
 * decoded, when `cap` is below narvo_decompressed_size. The caller's
 * buffer does not count against the memory limit. */
NARVO_API int narvo_decompress_into(narvo_dctx* ctx, const void* container, size_t len, void* dst, size_t cap,
                                    size_t* written, narvo_error* err);

/* ---- the header ---- */

/* A container's header (`narvo info`). The caller sets `size` to
 * sizeof(narvo_info) before the call; the library fills the fields that
 * lie within it (a later version's record only grows at its end). */
typedef struct narvo_info {
    size_t size;              /* set by the caller: sizeof(narvo_info) */
    uint64_t original_size;   /* the CSV's length */
    uint64_t transposed_size; /* the COLT1 text's length */
    int preset;               /* 0..9 */
    int extreme;              /* 0 or 1 */
    uint64_t container_size;  /* the `len` given */
} narvo_info;

/* Reads the header at the start of `len` bytes; looks at nothing after it.
 * Fails with NARVO_ERROR_HEADER, or NARVO_ERROR_ARGUMENT when info->size
 * is below the size of version 1.0's record. */
NARVO_API int narvo_read_info(const void* container, size_t len, narvo_info* info, narvo_error* err);

/* ---- the transpose alone ---- */

/* The verdict of `narvo test`: NARVO_OK when the CSV survives the transpose
 * and its inverse in memory; otherwise the code and the reason the program
 * prints after "FAIL <file>: ". Takes the context's threads (the verdict is
 * the same for every count) and memory limit. */
NARVO_API int narvo_check(narvo_cctx* ctx, const void* csv, size_t len, narvo_error* err);

/* The COLT1 text of `len` CSV bytes (`narvo raw-enc`). Takes the context's
 * threads and memory limit. */
NARVO_API int narvo_colt1_encode(narvo_cctx* ctx, const void* csv, size_t len, narvo_buffer* out,
                                 narvo_error* err);

/* The CSV bytes of a COLT1 text (`narvo raw-dec`). Takes the context's
 * threads and memory limit. */
NARVO_API int narvo_colt1_decode(narvo_dctx* ctx, const void* colt1, size_t len, narvo_buffer* out,
                                 narvo_error* err);

/* ---- tables of any size: members, in pieces ----
 *
 * A file of members is containers back to back, each holding a piece of
 * one table that ends after a line end (the last piece ends where the table
 * does); decoding them in order and joining the pieces gives the table, and
 * a file of one member is a plain container. A member's piece ends at the
 * first LF at or after the member size from its start (a longer row stays
 * whole), so the cuts follow the table's bytes alone.
 *
 * The streams run in steps the caller drives, as liblzma's lzma_code:
 * *_write gives input and says in *taken how much was taken (less than
 * given while output waits: read it, then give the rest again); *_read
 * copies output into the caller's `cap` bytes, *got 0 when none waits;
 * *_finish says the input has ended, after which *_read gives the rest
 * (*_finish again changes nothing); a *_write after *_finish takes nothing
 * and fails with NARVO_ERROR_PROGRAM, as liblzma's LZMA_PROG_ERROR.
 * Pieces of any size, from 1 byte, give the same result. A stream holds
 * about one member at a time (its piece, or its COLT1 text and table) and
 * the output of one member; after a failure every call returns the same
 * code. */

/* Compresses a table given in pieces into a file of members: the same bytes
 * as `narvo c` with the context's settings and NARVO_PARAM_MEMBER_SIZE as
 * NARVO_MEMBER_SIZE. A piece of more than NARVO_MAX_INPUT bytes is refused
 * with NARVO_ERROR_TOO_LARGE ("bad size"), and a table whose members' rows
 * end with CR LF in one and with LF in another with NARVO_ERROR_CSV (the
 * mixed-line-endings message), as the whole table would be. */
typedef struct narvo_cstream narvo_cstream;

/* A new stream with the context's settings (copied; null: the defaults);
 * null when memory runs out. */
NARVO_API narvo_cstream* narvo_cstream_create(const narvo_cctx* ctx);
/* Releases a stream; null is ignored. */
NARVO_API void narvo_cstream_free(narvo_cstream* s);
NARVO_API int narvo_cstream_write(narvo_cstream* s, const void* csv, size_t len, size_t* taken, narvo_error* err);
NARVO_API int narvo_cstream_finish(narvo_cstream* s, narvo_error* err);
NARVO_API int narvo_cstream_read(narvo_cstream* s, void* dst, size_t cap, size_t* got, narvo_error* err);

/* Decompresses a file of members given in pieces into its table, a member's
 * table as soon as the member is decoded, with every check of
 * narvo_decompress on each member. A file that ends inside a member, or
 * holds after a whole member anything but another member (one byte, stream
 * padding), is refused with NARVO_ERROR_CORRUPT after the tables of the
 * members before it; a first header that is not a container's with
 * NARVO_ERROR_HEADER. Members that do not join into one table (rows ending
 * CR LF in one and LF in another, a member before another that ends inside
 * a row) are refused with NARVO_ERROR_CSV at the member that breaks the
 * rule. The text of a member is allocated as it is decoded, so that a
 * header's claims alone reserve nothing. */
typedef struct narvo_dstream narvo_dstream;

NARVO_API narvo_dstream* narvo_dstream_create(const narvo_dctx* ctx);
NARVO_API void narvo_dstream_free(narvo_dstream* s);
NARVO_API int narvo_dstream_write(narvo_dstream* s, const void* container, size_t len, size_t* taken,
                                  narvo_error* err);
NARVO_API int narvo_dstream_finish(narvo_dstream* s, narvo_error* err);
NARVO_API int narvo_dstream_read(narvo_dstream* s, void* dst, size_t cap, size_t* got, narvo_error* err);

/* One member of a file. The record keeps this layout in every 1.x. */
typedef struct narvo_member {
    uint64_t offset;         /* of its header in the file */
    uint64_t container_size; /* its header and .xz stream */
    uint64_t original_size;  /* the length of its piece of the table */
} narvo_member;

/* Reads `len` bytes at `offset` of the caller's file into `buf`: 0 when all
 * were read, anything else when not. */
typedef int (*narvo_read_at)(void* ctx, uint64_t offset, void* buf, size_t len);

/* Lists the members of a file of `file_size` bytes from its end, reading
 * through `read` only the .xz streams' footers and indexes and the 26-byte
 * headers (nothing is decoded): the last 12 bytes are the last stream's
 * footer, its index gives the stream's start, the 26 bytes before it are
 * its member's header, whose transposed size must be the index's, and so
 * on until offset 0 is reached exactly. Stores the count in *count and the
 * first `cap` members, in file order, in `members` (null when cap is 0, to
 * ask for the count). A file where the walk fails is refused as
 * narvo_decompress would refuse it as one container: NARVO_ERROR_HEADER
 * when it does not begin with a container's header, else
 * NARVO_ERROR_CORRUPT; NARVO_ERROR_READ when the reader fails. */
NARVO_API int narvo_list_members(narvo_read_at read, void* ctx, uint64_t file_size, narvo_member* members,
                                 size_t cap, size_t* count, narvo_error* err);

#ifdef __cplusplus
}
#endif

#endif /* NARVO_H */
