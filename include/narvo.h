/* libnarvo: lossless CSV compression (a column transpose, then one .xz
 * stream behind a 26-byte header), in memory.
 *
 * Every call works on bytes the caller hands over and results the library
 * allocates; nothing here prints, ends the process, installs a signal
 * handler, reads the environment or touches a file. A result buffer is
 * released with narvo_free; on failure nothing is allocated and the result
 * is left empty.
 *
 * Threads: calls on different data may run at the same time on different
 * threads. A call shares nothing with another call but its arguments: the
 * input bytes may be read by several calls at once, while a result, an
 * options record being changed or an error record belong to one call at a
 * time. A call with threads other than 1 starts its own helper threads
 * (with every signal blocked) and joins them before it returns.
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
 * written by the build. */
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
    NARVO_ERROR_MEMORY = 1,        /* "out of memory" */
    NARVO_ERROR_ARGUMENT = 2,      /* a null pointer, a preset outside 0..9, threads below 0 or above 16384 */
    NARVO_ERROR_TOO_LARGE = 3,     /* an input of more than NARVO_MAX_INPUT bytes: "bad size" */
    NARVO_ERROR_CSV = 4,           /* the transpose refuses the CSV (mixed line endings, a quoted newline) */
    NARVO_ERROR_IS_CONTAINER = 5,  /* a container given as CSV: "already a narvo container (use d to decompress)" */
    NARVO_ERROR_COMPRESS = 6,      /* "xz compression failed" */
    NARVO_ERROR_HEADER = 7,        /* "not an NARVO file (bad magic/header)" */
    NARVO_ERROR_CORRUPT = 8,       /* "xz stream corrupt or truncated" */
    NARVO_ERROR_TRANSPOSED = 9,    /* "transposed size mismatch (header says N, got M)" */
    NARVO_ERROR_COLT1 = 10,        /* the COLT1 text is refused: "COLT1 decode failed: COLT1: ..." from
                                      narvo_decompress, "COLT1: ..." from narvo_colt1_decode */
    NARVO_ERROR_ORIGINAL = 11,     /* "output size mismatch (header says N, got M)" */
    NARVO_ERROR_ROUNDTRIP = 12     /* narvo_check: the round trip did not give the input back */
} narvo_code;

/* What a failed call says: its code and the program's message text. */
typedef struct narvo_error {
    int code;
    char message[256];
} narvo_error;

/* The text of a code alone, without the details a call adds (for
 * NARVO_ERROR_CSV and NARVO_ERROR_COLT1 only a summary): a static string. */
NARVO_API const char* narvo_code_text(int code);

/* The options of the narvo program's command line and environment. */
typedef struct narvo_options {
    int preset;  /* xz preset 0..9 (-p N); 6 by default */
    int extreme; /* nonzero: the extreme variant of the preset (-e) */
    int threads; /* as NARVO_THREADS: 1 one thread, 0 one per processor, N up to N */
} narvo_options;

/* Fills `opts` with the defaults: preset 6, not extreme, one thread. */
NARVO_API void narvo_options_init(narvo_options* opts);

/* A result: `size` bytes at `data`, allocated by the library; a result of
 * no bytes has `data` null. A call overwrites the result it is given
 * without releasing it. */
typedef struct narvo_buffer {
    unsigned char* data;
    size_t size;
} narvo_buffer;

/* Releases a result's bytes and empties it; an empty or null buffer is
 * left as it is. */
NARVO_API void narvo_free(narvo_buffer* buf);

/* Compresses `len` CSV bytes into a container (`narvo c`): the same bytes
 * the program writes for the same input and options. `opts` null: the
 * defaults. */
NARVO_API int narvo_compress(const void* csv, size_t len, const narvo_options* opts, narvo_buffer* out,
                             narvo_error* err);

/* Decompresses a whole container (`narvo d`) into the original CSV bytes;
 * `threads` as in narvo_options. */
NARVO_API int narvo_decompress(const void* container, size_t len, int threads, narvo_buffer* out,
                               narvo_error* err);

/* A container's header (`narvo info`). */
typedef struct narvo_info {
    uint64_t original_size;   /* the CSV's length */
    uint64_t transposed_size; /* the COLT1 text's length */
    int preset;               /* 0..9 */
    int extreme;              /* 0 or 1 */
    uint64_t container_size;  /* the `len` given */
} narvo_info;

/* Reads the header at the start of `len` bytes; looks at nothing after it.
 * Fails with NARVO_ERROR_HEADER. */
NARVO_API int narvo_read_info(const void* container, size_t len, narvo_info* info, narvo_error* err);

/* The verdict of `narvo test`: NARVO_OK when the CSV survives the transpose
 * and its inverse in memory; otherwise the code and the reason the program
 * prints after "FAIL <file>: ". */
NARVO_API int narvo_check(const void* csv, size_t len, narvo_error* err);

/* The COLT1 text of `len` CSV bytes (`narvo raw-enc`). */
NARVO_API int narvo_colt1_encode(const void* csv, size_t len, narvo_buffer* out, narvo_error* err);

/* The CSV bytes of a COLT1 text (`narvo raw-dec`); `threads` as in
 * narvo_options. */
NARVO_API int narvo_colt1_decode(const void* colt1, size_t len, int threads, narvo_buffer* out,
                                 narvo_error* err);

#ifdef __cplusplus
}
#endif

#endif /* NARVO_H */
