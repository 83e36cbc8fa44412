/*
 * Records a file failure and later words it as a message; the path and spool strings are kept by
 * pointer, so they must outlive the record.
 */
#include "file/file_error.h"

#include <cstdio>
#include <cstring>

// The new record is built from the old one before it is assigned, so a spool folder already noted
// in *err survives; *err must therefore be initialised before the call.
int file_fail(FileError* err, FileFailure what, int code, const char* path) {
    *err = FileError{what, code, path, err->spool};
    return -1;
}

size_t file_error_text(const FileError& err, char* buf, size_t size) {
    const char* p = err.path != nullptr ? err.path : "";
    int n = 0;
    switch (err.what) {
    case FILE_FAIL_EXISTS: n = std::snprintf(buf, size, "%s already exists (use -f to overwrite)", p); break;
    case FILE_FAIL_OPEN: n = std::snprintf(buf, size, "cannot open %s for writing: %s", p, std::strerror(err.code)); break;
    case FILE_FAIL_NO_SPOOL:
        n = std::snprintf(buf, size, "cannot open %s for writing: neither its folder nor %s takes a temporary file", p,
                          err.spool != nullptr ? err.spool : "/tmp");
        break;
    case FILE_FAIL_WRITE: n = std::snprintf(buf, size, "cannot write %s", p); break;
    case FILE_FAIL_CLOSE: n = std::snprintf(buf, size, "cannot close %s", p); break;
    case FILE_FAIL_NO_MEMORY: n = std::snprintf(buf, size, "out of memory"); break;
    case FILE_FAIL_REFUSED: n = std::snprintf(buf, size, "cannot append to %s", p); break;
    case FILE_FAIL_NONE: n = std::snprintf(buf, size, "no error"); break;
    }
    // snprintf counts the untruncated text: "cannot close a" with size 8 stores 7 characters and a
    // terminator, yet 14 is returned. An output error counts as 0.
    return n < 0 ? 0 : static_cast<size_t>(n);
}
