/* A table of any size through libnarvo's streams, in pieces of a fixed
 * size, with nothing but the C interface (include/narvo.h):
 *
 *   stream6g c PIECE MEMBER THREADS IN OUT   CSV -> file of members (narvo_cstream)
 *   stream6g d PIECE THREADS IN OUT          file of members -> CSV (narvo_dstream)
 *
 * IN and OUT are paths, "-" for standard input and output. PIECE is the
 * size of every read of IN and of every read of the stream's output, in
 * bytes; MEMBER is bytes of table per member (NARVO_PARAM_MEMBER_SIZE, as
 * NARVO_MEMBER_SIZE of `narvo c`; 0 for the default); THREADS is
 * NARVO_PARAM_THREADS (0: one per processor). `c` writes the bytes of
 * `NARVO_MEMBER_SIZE=MEMBER NARVO_THREADS=THREADS narvo c` at preset 6, so
 * cmp(1) can compare the two; `d` writes the table back. The stream holds
 * about one member at a time, so the peak memory stays about a member's
 * however long the input is. On a failure the library's message goes to
 * standard error, a named OUT is removed and the status is 1 (2 for bad
 * arguments).
 *
 * A benchmark and example program, built with -DNARVO_BENCH=ON or the
 * tests (the tests compare its bytes with the program's on a small table).
 */
#include <narvo.h>

#include <errno.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One of the two streams behind the same four steps. */
typedef struct stream_calls {
    int (*write)(void* s, const void* in, size_t len, size_t* taken, narvo_error* err);
    int (*finish)(void* s, narvo_error* err);
    int (*read)(void* s, void* dst, size_t cap, size_t* got, narvo_error* err);
} stream_calls;

static int c_write(void* s, const void* in, size_t len, size_t* taken, narvo_error* err) {
    return narvo_cstream_write(s, in, len, taken, err);
}
static int c_finish(void* s, narvo_error* err) { return narvo_cstream_finish(s, err); }
static int c_read(void* s, void* dst, size_t cap, size_t* got, narvo_error* err) {
    return narvo_cstream_read(s, dst, cap, got, err);
}
static int d_write(void* s, const void* in, size_t len, size_t* taken, narvo_error* err) {
    return narvo_dstream_write(s, in, len, taken, err);
}
static int d_finish(void* s, narvo_error* err) { return narvo_dstream_finish(s, err); }
static int d_read(void* s, void* dst, size_t cap, size_t* got, narvo_error* err) {
    return narvo_dstream_read(s, dst, cap, got, err);
}

/* Writes out all the output the stream has ready, `cap` bytes at a time
 * through `buf`. Returns a narvo code, or -1 when `out` fails. */
static int drain(const stream_calls* calls, void* s, unsigned char* buf, size_t cap, FILE* out, narvo_error* err) {
    for (;;) {
        size_t got = 0;
        const int rc = calls->read(s, buf, cap, &got, err);
        if (rc != NARVO_OK) return rc;
        if (got == 0) return NARVO_OK;
        if (fwrite(buf, 1, got, out) != got) return -1;
    }
}

/* Feeds all of `in` to the stream in reads of `piece` bytes, draining its
 * output after every write, then finishes it and drains the rest. Returns
 * a narvo code, or -1 when reading `in` or writing `out` fails. */
static int pump(const stream_calls* calls, void* s, size_t piece, FILE* in, FILE* out, narvo_error* err) {
    unsigned char* inbuf = malloc(piece);
    unsigned char* outbuf = malloc(piece);
    int rc = inbuf != NULL && outbuf != NULL ? NARVO_OK : -1;
    size_t n;
    while (rc == NARVO_OK && (n = fread(inbuf, 1, piece, in)) > 0) {
        for (size_t at = 0; rc == NARVO_OK && at < n;) {
            size_t taken = 0;
            rc = calls->write(s, inbuf + at, n - at, &taken, err);
            at += taken;
            if (rc == NARVO_OK) rc = drain(calls, s, outbuf, piece, out, err);
        }
    }
    if (rc == NARVO_OK && ferror(in)) rc = -1;
    if (rc == NARVO_OK) rc = calls->finish(s, err);
    if (rc == NARVO_OK) rc = drain(calls, s, outbuf, piece, out, err);
    free(inbuf);
    free(outbuf);
    return rc;
}

/* A whole number of bytes from `text` (digits alone), or -1. */
static long long number(const char* text) {
    if (*text == '\0') return -1;
    char* end = NULL;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    return *end == '\0' && errno == 0 && v >= 0 ? v : -1;
}

static int usage(void) {
    fputs("usage: stream6g c PIECE MEMBER THREADS IN OUT\n"
          "       stream6g d PIECE THREADS IN OUT\n",
          stderr);
    return 2;
}

int main(int argc, char** argv) {
    const int compress = argc == 7 && strcmp(argv[1], "c") == 0;
    if (!compress && !(argc == 6 && strcmp(argv[1], "d") == 0)) return usage();
    const long long piece = number(argv[2]);
    const long long member = compress ? number(argv[3]) : 0;
    const long long threads = number(argv[compress ? 4 : 3]);
    const char* in_path = argv[argc - 2];
    const char* out_path = argv[argc - 1];
    if (piece < 1 || member < 0 || threads < 0) return usage();

    narvo_error err = {0, ""};
    void* s = NULL;
#ifdef M_MMAP_THRESHOLD
    /* glibc raises its mapping threshold each time a large block is freed,
     * after which each member's encoder buffers come from heaps that keep
     * them, and the peak grows with the count of members. The library does
     * not change the process's allocator; a caller that makes many members
     * holds the threshold, as narvo c does. */
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    if (compress) {
        narvo_cctx* ctx = narvo_cctx_create();
        if (ctx != NULL && narvo_cctx_set(ctx, NARVO_PARAM_MEMBER_SIZE, member) == NARVO_OK &&
            narvo_cctx_set(ctx, NARVO_PARAM_THREADS, threads) == NARVO_OK)
            s = narvo_cstream_create(ctx);
        narvo_cctx_free(ctx);
    } else {
        narvo_dctx* ctx = narvo_dctx_create();
        if (ctx != NULL && narvo_dctx_set(ctx, NARVO_PARAM_THREADS, threads) == NARVO_OK)
            s = narvo_dstream_create(ctx);
        narvo_dctx_free(ctx);
    }
    if (s == NULL) {
        fputs("stream6g: cannot make the stream (bad setting or out of memory)\n", stderr);
        return 1;
    }

    const int named_out = strcmp(out_path, "-") != 0;
    FILE* in = strcmp(in_path, "-") == 0 ? stdin : fopen(in_path, "rb");
    FILE* out = in == NULL ? NULL : named_out ? fopen(out_path, "wb") : stdout;
    int rc = -1;
    if (in != NULL && out != NULL) {
        static const stream_calls cstream = {c_write, c_finish, c_read};
        static const stream_calls dstream = {d_write, d_finish, d_read};
        rc = pump(compress ? &cstream : &dstream, s, (size_t)piece, in, out, &err);
    }
    if (compress)
        narvo_cstream_free(s);
    else
        narvo_dstream_free(s);
    if (in != NULL && in != stdin) fclose(in);
    if (out != NULL && fclose(out) != 0 && rc == NARVO_OK) rc = -1;
    if (rc == NARVO_OK) return 0;
    if (rc > 0)
        fprintf(stderr, "stream6g: %s\n", err.message);
    else
        fprintf(stderr, "stream6g: %s\n", in == NULL ? "cannot open the input" : "cannot read or write");
    if (named_out && out != NULL) remove(out_path);
    return 1;
}
