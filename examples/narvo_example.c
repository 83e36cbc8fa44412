/* libnarvo in a few lines: reads a CSV file, compresses it into a narvo
 * container written to the second file, decompresses the container in
 * memory into a buffer of its own, checks that the CSV came back, and
 * prints the container's header as `narvo info` does.
 *
 *   narvo_example table.csv table.narvo
 */
#include <narvo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole of `path` in a new heap buffer; NULL on failure. */
static unsigned char* read_file(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 1 << 16, n = 0;
    unsigned char* buf = malloc(cap);
    while (buf != NULL) {
        n += fread(buf + n, 1, cap - n, f);
        if (n < cap) break;
        unsigned char* bigger = realloc(buf, cap * 2);
        if (bigger == NULL) {
            free(buf);
            buf = NULL;
        } else {
            buf = bigger;
            cap *= 2;
        }
    }
    if (buf != NULL && ferror(f)) {
        free(buf);
        buf = NULL;
    }
    fclose(f);
    *len = n;
    return buf;
}

static int write_file(const char* path, const unsigned char* data, size_t len) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) return -1;
    size_t put = fwrite(data, 1, len, f);
    return fclose(f) == 0 && put == len ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <table.csv> <out.narvo>\n", argv[0]);
        return 2;
    }
    size_t len = 0;
    unsigned char* csv = read_file(argv[1], &len);
    if (csv == NULL) {
        perror(argv[1]);
        return 1;
    }

    /* A context with the defaults, preset 6 and one thread, as `narvo c`;
     * the memory limit keeps a call from asking for more than 1 GiB. */
    narvo_cctx* cctx = narvo_cctx_create();
    narvo_buffer packed = {NULL, 0};
    unsigned char* back = NULL;
    uint64_t back_size = 0;
    size_t back_len = 0;
    narvo_info info;
    narvo_error err;
    int status = 1;
    info.size = sizeof info;
    if (cctx == NULL || narvo_cctx_set(cctx, NARVO_PARAM_MEMLIMIT, 1LL << 30) != NARVO_OK) {
        fprintf(stderr, "%s: %s\n", argv[0], narvo_code_text(NARVO_ERROR_MEMORY));
    } else if (narvo_compress(cctx, csv, len, &packed, &err) != NARVO_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], err.message);
    } else if (write_file(argv[2], packed.data, packed.size) != 0) {
        perror(argv[2]);
    } else if (narvo_decompressed_size(packed.data, packed.size, &back_size, &err) != NARVO_OK) {
        fprintf(stderr, "%s: %s\n", argv[2], err.message);
    } else if ((back = malloc(back_size == 0 ? 1 : (size_t)back_size)) == NULL) {
        fprintf(stderr, "%s: %s\n", argv[2], narvo_code_text(NARVO_ERROR_MEMORY));
    } else if (narvo_decompress_into(NULL, packed.data, packed.size, back, (size_t)back_size, &back_len, &err) !=
               NARVO_OK) {
        /* Decompressed into the caller's buffer, with the defaults. */
        fprintf(stderr, "%s: %s\n", argv[2], err.message);
    } else if (back_len != len || (len != 0 && memcmp(back, csv, len) != 0)) {
        fprintf(stderr, "%s: the round trip did not give the table back\n", argv[1]);
    } else if (narvo_read_info(packed.data, packed.size, &info, &err) != NARVO_OK) {
        fprintf(stderr, "%s: %s\n", argv[2], err.message);
    } else {
        printf("%s: NARVO v1, original %llu bytes, transposed %llu bytes, xz preset %d%s, container %llu bytes\n",
               argv[2], (unsigned long long)info.original_size, (unsigned long long)info.transposed_size,
               info.preset, info.extreme ? "e" : "", (unsigned long long)info.container_size);
        printf("libnarvo %s\n", narvo_version());
        status = 0;
    }
    free(back);
    narvo_free(&packed);
    narvo_cctx_free(cctx);
    free(csv);
    return status;
}
