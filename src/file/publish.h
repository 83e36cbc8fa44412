// How an output file comes into being: whole under its name, or not at all.
//
// A new output is written to a file that has no name yet, made in the folder
// that will hold it (O_TMPFILE), and gets its name only once every byte, its
// permission bits and times are in place and it has reached the disk. The
// name is made exclusively: linkat fails if anything appeared under it
// meanwhile. With -f an existing regular file is replaced the same way: the
// finished file is linked under a unique temporary name in the same folder
// and renamed over the old one, which stays whole until then (an input given
// as its own output is read from the old file to its end). A file with
// other hard links is replaced under this name only; the other names keep
// the old bytes. Once the name exists the folder is synced too, so success
// is reported only for a file that a power cut cannot take away.
//
// Where the folder refuses an unnamed file (a file system without O_TMPFILE)
// the bytes go to a named temporary in the same folder instead,
// ".narvo-XXXXXXXXXXXX", made exclusively and private (0600) while it is
// written (a new file with nothing to inherit gets 0666 less the umask at
// the end); every failure removes it, and so does every signal that ends
// the process where the host guards it (file/hooks.h; the program's
// cli/interrupt.h). Only SIGKILL or a power cut can leave it behind. (The
// rename step of -f has the same short window for SIGKILL.)
//
// The output's folder is opened once and every later step works relative
// to that descriptor (openat, linkat, renameat, unlinkat), so renaming the
// folder meanwhile cannot make a clean-up miss. What an existing name is
// (its type, mode, owner, mount) is decided from fstat of the descriptor
// opened on it, never followed by name, and an entry that changed between
// the check and the open is refused ("cannot open <path> for writing:
// Resource temporarily unavailable", or "Too many levels of symbolic
// links" for a link swapped in).
//
// Written into at the end, in place (the old file's inode, owner and other
// names kept), when the name cannot be replaced: with -f, a symbolic link
// (opened by the kernel, which follows it by the system's rules, and written
// through that descriptor: narvo resolves no link itself), a mount point (a
// bind-mounted file), a file in a folder that takes no new file, and another
// user's file in a sticky folder. Where the input's mode would have to
// narrow a file this process does not own, the output is refused at once
// ("... for writing: Operation not permitted"); the group bits are cut as a
// rename would cut them when the file's group is not the input's. The
// bytes wait in a private spool file (in
// the output's folder, else $TMPDIR or /tmp) until the output is complete
// and the input has been read to its end; then the file's mode is narrowed
// to the input's (never widened), room for the bytes is reserved, and they
// are copied over the old ones with the signals held, cut to length, given
// the input's times and synced. A full disk or a size limit thus leaves the
// old file whole; only SIGKILL, a power cut or an I/O error during the copy
// can leave it part new. Where no spool file can be made anywhere the output
// is refused before the work ("cannot open <path> for writing: neither its
// folder nor <tmp> takes a temporary file").
//
// Written as it comes, at the descriptor's own position (appending where it
// appends): /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, which
// name this process's own descriptors (one that is a regular file gets the
// complete bytes at the end, through the spool, nothing changed but them),
// and with -f any other existing output that is not a regular file (a pipe,
// a terminal, a device; a directory, which then fails), and a name that
// cannot be a file ("x/", ".."). Opening a FIFO waits for its reader with
// the signals let through.
//
// -f replaces only a file that this process could write (judged with
// faccessat, so a running executable that will be renamed over is not
// opened for writing); a read-only file is refused, not renamed over.
//
// No function here prints, ends the process or installs a signal handler:
// each returns 0, or -1 with the FileError filled (file/file_error.h).
//
// The files of publishing: the choice of way and the direct way
// (publish.cpp), names, descriptors and modes (publish_paths.h), the file
// that holds the bytes (publish_bytes.h), the ways that give a name
// (publish_name.h), the ways that write an existing file at the end
// (publish_copy_in.h), and the tests' seams (publish_seam.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "file/file_error.h"

// What an output inherits when it gets its name.
struct FileMeta {
    bool known;  // false: nothing is carried over (the file keeps 0666 less the umask)
    bool times;  // the access and modification times are carried over too
    mode_t mode; // permission bits; set-user-ID, set-group-ID and sticky bits are dropped
    uid_t uid;
    gid_t gid;
    struct timespec atime;
    struct timespec mtime;
};

// The metadata of a file whose status is `st`: known (with its times) for a
// regular file only, so that an input read from a pipe passes nothing on.
FileMeta file_meta(const struct stat& st);

enum PublishWay {
    PUBLISH_DIRECT,     // written as opened (see above)
    PUBLISH_LINK,       // a new name, made exclusively once the file is complete
    PUBLISH_REPLACE,    // -f: renamed over the existing regular file once complete
    PUBLISH_COPY_IN,    // -f: copied over the existing file once complete
    PUBLISH_DESCRIPTOR, // -f: appended where an own descriptor stands once complete
};

// One output being written. Plain data; publish_finish or publish_abandon
// releases what it holds. One thread uses a Publication at a time; distinct
// Publications may be used on distinct threads.
struct Publication {
    PublishWay way;
    int fd;           // where the bytes are written
    int target_fd;    // PUBLISH_COPY_IN, PUBLISH_DESCRIPTOR: where the bytes go at the end, untouched until then
    mode_t narrowed;  // PUBLISH_COPY_IN: the mode the existing file gets before it is written into
    mode_t old_mode;  // PUBLISH_COPY_IN: the existing file's mode
    const char* path; // the output as given (every message names it)
    char* base;       // the name in its folder (null: a name that cannot be a file)
    int dirfd;        // the output's folder (-1: none opened)
    bool dir_readable; // dirfd can be synced (else the file system is synced through the file)
    int spool_dir;    // the spool folder, when the spool is not in the output's folder (-1: none)
    int temp_dir;     // the folder of `temp` (dirfd or spool_dir)
    char* temp;       // a named temporary (its name in temp_dir) holding the bytes, or null
    bool created;     // PUBLISH_DIRECT: this call created the file, so a failure removes it
    bool widen;       // the named temporary gets 0666 less the umask at the end (nothing inherited)
    FileMeta meta;    // what the finished file gets: the input's, else the replaced file's mode and owner
};

// Opens the output `path` for writing and fills *pub. `from` is the input's
// metadata (null or unknown: none); `spool` the folder for a spool file that
// the output's own folder cannot hold (null: /tmp). Without `force`
// anything under the name (a dangling symbolic link too) is refused with
// FILE_FAIL_EXISTS; a folder that takes no file, a missing folder, a
// directory given with -f and the like with FILE_FAIL_OPEN and the errno,
// an output to be written in place for which no spool file can be made
// anywhere with FILE_FAIL_NO_SPOOL. Everything that decides the way is
// settled here, before the work. Nothing is named or changed on disk by
// this call except for a PUBLISH_DIRECT output and a named temporary.
// Returns 0, or -1 with *err filled and nothing held.
// REQUIRES: `path` and `spool` stay valid until publish_finish or
// publish_abandon.
int publish_open(const char* path, int force, const FileMeta* from, const char* spool, Publication* pub,
                 FileError* err);

// Completes the output: the metadata, fsync, the name, then a sync of the
// folder (or, for the in-place ways, the copy described above). Returns 0,
// or -1 with *err filled: the bytes' file is then removed and an old file
// under the name is left as it was: FILE_FAIL_WRITE (the bytes did not
// reach the disk), FILE_FAIL_EXISTS (the name appeared meanwhile, without
// -f), FILE_FAIL_OPEN (the name could not be made), FILE_FAIL_CLOSE
// (closing failed, or the folder could not be synced; the complete file
// then keeps its name). *pub holds nothing afterwards either way.
int publish_finish(Publication* pub, FileError* err);

// Drops an output that will not be completed: its unnamed or temporary file
// goes, an old file is untouched, a file that PUBLISH_DIRECT created is
// removed. Never fails; harmless on a Publication already released.
void publish_abandon(Publication* pub);
