// An input read in pieces: a file or a pipe read forward into a buffer from
// which the command takes pieces of its own length, and a regular file read
// at any offset (for finding members from the file's end). Every failure
// ends the process through fail_fatal with load_file's messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/fileio.h"

struct InputReader {
    const char* path;
    int fd;
    bool regular;        // a regular file: `size` and pread hold
    uint64_t size;       // its size when opened (regular files only)
    FileMeta meta;       // what an output made from it inherits
    bool at_end;         // the input has no more bytes
    unsigned char* buf;  // bytes read and not yet taken (alloc_large)
    uint64_t len;
    uint64_t cap;
};

// Opens `path` (exactly as given) for reading, with load_file's refusals:
// "cannot open <path>: <reason>", "cannot stat <path>: <reason>", a folder
// "cannot read <path>". Nothing is read yet.
InputReader input_reader_open(const char* path);

// Reads on until the buffer holds at least `want` bytes or the input ends.
// A failed read: "cannot read <path>".
void input_reader_fill(InputReader* r, uint64_t want);

// Takes the first `n` (at most r->len) buffered bytes as a heap buffer of
// the caller's (released with free()); the rest stay buffered.
unsigned char* input_reader_take(InputReader* r, uint64_t n);

// The next member's piece of the table, cut by member_cut
// (container/members.h) for `member_size`: reads as far as the cut and
// stores its length in *n (0 only at the end of the input). A piece of more
// than MAX_INPUT_SIZE bytes is refused with "<path>: bad size" as soon as
// that many bytes are buffered without a cut. Holds the piece and at most
// one read step (1 MiB) beyond it.
unsigned char* input_reader_piece(InputReader* r, uint64_t member_size, uint64_t* n);

// The whole input as load_input holds a non-mapped one: read to its end,
// "<path>: bad size" past MAX_INPUT_SIZE bytes. The reader is closed.
InputBytes input_reader_whole(InputReader* r);

// Reads `len` bytes at `offset` of a regular input (an XzReadAt's fn; ctx
// is the InputReader). Returns 0, or -1 when they cannot all be read.
int input_read_at(void* ctx, uint64_t offset, unsigned char* buf, size_t len);

// Closes the input and releases what is buffered.
void input_reader_close(InputReader* r);
