// Appending to a file: its old bytes followed by new ones, whole or absent.
//
// The new file is the old one's bytes (copied with copy_file_range, which
// shares the blocks where the file system can) followed by the new bytes,
// written and published as an output of publish.h with -f onto the old
// file: an unnamed file in the same folder, renamed over the old one only
// once it is complete and synced, its mode and owner those of the old file;
// the old file itself is not written into. Whatever ends the process, a power
// cut included, every reader finds the old file or the whole new one under
// the name. A name that the file layer writes into in place (a symbolic
// link, a mount point, another user's file in a sticky folder) gets the
// whole new file copied over the old one at the end, as publish.h says for
// those outputs; the copy rewrites the old bytes with themselves, so only
// SIGKILL or a power cut during it can leave a part of the new bytes there.
// Other hard links of the file keep the old bytes.
//
// Appenders take turns: the old file is locked (flock, exclusive) from
// append_open to the end, and a lock that was granted on a file that has
// been replaced meanwhile is dropped and taken on the file that then holds
// the name. A missing file is created as a new output (its name made
// exclusively once complete); when another appender has created it
// meanwhile, the new bytes are appended to that file instead, under its
// lock, so that both appends succeed, one after the other.
//
// A name that is not a regular file (a FIFO, a device, a descriptor such as
// /dev/stdout) is written as publish.h writes it with -f: opening a FIFO
// waits for its reader, and the bytes go through as they come. Nothing is
// checked there, and nothing is locked.
//
// The caller's check (AppendCheck) examines the file: the old one under its
// lock before any work, and the complete new one before it is published.
// No function here prints, ends the process or installs a signal handler:
// each returns 0, or -1 with the FileError filled (file/file_error.h).
#pragma once

#include <cstdint>

#include "file/file_error.h"
#include "file/output_file.h"

// What the caller accepts to append to. fn is given the file open for
// reading as `fd`, its length `len`, and `old_len`: at append_open the old
// file alone (len == old_len, more bytes to follow), before publishing the
// complete new file (old_len bytes of the old file, then the new ones). It
// returns 0 to go on, anything else to refuse (FILE_FAIL_REFUSED, the value
// in FileError::code; the caller's ctx holds its reason). Null fn: all is
// accepted. While the lock of another appender is waited for, a signal
// that interrupts the wait calls `interrupted` (null: the wait goes on):
// nonzero ends it, and append_open fails with FILE_FAIL_OPEN and EINTR.
struct AppendCheck {
    int (*fn)(void* ctx, int fd, uint64_t len, uint64_t old_len);
    void* ctx;
    int (*interrupted)(void* ctx);
};

// One append being written. Plain data; append_finish or append_abandon
// releases what it holds. One thread uses an Append at a time.
struct Append {
    const char* path;
    const char* spool;
    AppendCheck check;
    OutputFile out;    // the new file (or, for a name written as opened, the new bytes)
    int lock_fd;       // the old file, open for reading and locked; -1: none
    uint64_t old_len;  // bytes of the old file at the start of the new one
    bool creating;     // no file was there at append_open: its name is made exclusively at the end
    bool as_opened;    // a name written as it was opened (a FIFO, a device, a descriptor): nothing copied or checked
};

// Opens `path` for appending into *a (`spool`: the folder for a spool file
// that the output's folder cannot hold, null: /tmp). Returns 0, or -1 with
// *err filled and nothing held or changed: the failures of publish_open, and
// FILE_FAIL_REFUSED when the check refuses the old file.
// REQUIRES: `path`, `spool` and check.ctx stay valid until the end.
int append_open(Append* a, const char* path, const char* spool, AppendCheck check, FileError* err);

// Appends `len` bytes. Returns 0, or -1 with FILE_FAIL_WRITE in *err: the
// append is then dropped (the old file is kept).
int append_write(Append* a, const unsigned char* data, uint64_t len, FileError* err);

// Completes the append: the check of the new file, then its publication.
// Returns 0, or -1 with *err filled (the old file is then as it was).
int append_finish(Append* a, FileError* err);

// Drops the append: the old file is as it was. Harmless after finish or
// abandon.
void append_abandon(Append* a);
