/* libnarvo in a few lines: reads a CSV file, compresses it into a narvo
 * container written to the second file, decompresses the container in
 * memory, checks that the CSV came back, and prints the container's header
 * as `narvo info` does.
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

    narvo_options opts;
    narvo_options_init(&opts); /* preset 6, one thread: as `narvo c` */
    narvo_buffer packed = {NULL, 0};
    narvo_buffer back = {NULL, 0};
    narvo_info info;
    narvo_error err;
    int status = 1;
    if (narvo_compress(csv, len, &opts, &packed, &err) != NARVO_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], err.message);
    } else if (write_file(argv[2], packed.data, packed.size) != 0) {
        perror(argv[2]);
    } else if (narvo_decompress(packed.data, packed.size, 0, &back, &err) != NARVO_OK) {
        fprintf(stderr, "%s: %s\n", argv[2], err.message);
    } else if (back.size != len || (len != 0 && memcmp(back.data, csv, len) != 0)) {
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
    narvo_free(&back);
    narvo_free(&packed);
    free(csv);
    return status;
}
