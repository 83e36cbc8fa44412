// How the file layer reports a failure: a small record that names the
// message and its errno, never printed by the layer itself. The program
// prints file_error_text after "narvo: "; the Python module raises it as an
// OSError.
#pragma once

#include <cstddef>

enum FileFailure {
    FILE_FAIL_NONE = 0,
    FILE_FAIL_EXISTS,     // "<path> already exists (use -f to overwrite)"
    FILE_FAIL_OPEN,       // "cannot open <path> for writing: <strerror(code)>"
    FILE_FAIL_NO_SPOOL,   // "cannot open <path> for writing: neither its folder nor <spool> takes a temporary file"
    FILE_FAIL_WRITE,      // "cannot write <path>"
    FILE_FAIL_CLOSE,      // "cannot close <path>"
    FILE_FAIL_NO_MEMORY,  // "out of memory"
    FILE_FAIL_REFUSED,    // "cannot append to <path>": the caller's check refused it (file/append.h)
};

struct FileError {
    FileFailure what;
    int code;          // the errno behind it (0 when none is known)
    const char* path;  // the output as given (the caller's string)
    const char* spool; // FILE_FAIL_NO_SPOOL: the spool folder tried last
};

// Fills *err and returns -1, for `return file_fail(...)`.
int file_fail(FileError* err, FileFailure what, int code, const char* path);

// Writes the message of `err` (without "narvo: " and without a newline)
// into `buf` by snprintf's rules (null `buf` with `size` 0 only measures);
// returns the message's full length.
size_t file_error_text(const FileError& err, char* buf, size_t size);
