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
// ".narvo-XXXXXXXXXXXX", made exclusively and kept private (0600); every
// failure removes it, and so does every signal that ends the process
// (cli/interrupt.h). Only SIGKILL or a power cut can leave it behind. (The
// rename step of -f has the same short window for SIGKILL.)
//
// Written into at the end, in place (the old file's inode, owner and other
// names kept), when the name cannot be replaced: with -f, a symbolic link
// (opened by the kernel, which follows it by the system's rules, and written
// through that descriptor: narvo resolves no link itself), a mount point (a
// bind-mounted file), a file in a folder that takes no new file, and another
// user's file in a sticky folder. The bytes wait in a private spool file (in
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
// cannot be a file ("x/", "..").
//
// As before, -f replaces only a file that this process could open for
// writing; a read-only file is refused, not renamed over.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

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
// releases what it holds.
struct Publication {
    PublishWay way;
    int fd;           // where the bytes are written
    int target_fd;    // PUBLISH_COPY_IN, PUBLISH_DESCRIPTOR: where the bytes go at the end, untouched until then
    mode_t old_mode;  // PUBLISH_COPY_IN: the existing file's mode
    const char* path; // the output as given (every message names it)
    char* target;     // the name the finished file takes (path)
    char* folder;     // the folder of path
    char* temp;       // a named temporary (the fallback) holding the bytes, or null
    bool created;     // PUBLISH_DIRECT: this call created the file, so a failure removes it
    FileMeta meta;    // what the finished file gets: the input's, else the replaced file's mode and owner
};

// Opens the output `path` for writing and fills *pub. `from` is the input's
// metadata (null or unknown: none). Without `force` anything under the name
// (a dangling symbolic link too) is refused with "<path> already exists (use
// -f to overwrite)"; a folder that takes no file, a missing folder, a
// directory given with -f and the like end with "cannot open <path> for
// writing: <reason>", as does an output to be written in place for which no
// spool file can be made anywhere. Everything that decides the way is
// settled here, before the work. Nothing is named or changed on disk by this
// call except for a PUBLISH_DIRECT output and a named temporary.
// REQUIRES: interrupt_install has run; `path` stays valid until
// publish_finish or publish_abandon.
void publish_open(const char* path, int force, const FileMeta* from, Publication* pub);

// Completes the output: the metadata, fsync, the name, then a sync of the
// folder (or, for the in-place ways, the copy described above). On failure
// the bytes' file is removed, an old file under the name is left as it was,
// and the process ends: "cannot write <path>" (the bytes did not reach the
// disk), "<path> already exists (use -f to overwrite)" (the name appeared
// meanwhile, without -f), "cannot open <path> for writing: <reason>" (the
// name could not be made), "cannot close <path>" (closing failed, or the
// folder could not be synced; the complete file then keeps its name).
void publish_finish(Publication* pub);

// Drops an output that will not be completed: its unnamed or temporary file
// goes, an old file is untouched, a file that PUBLISH_DIRECT created is
// removed. Never fails.
void publish_abandon(Publication* pub);

// For the tests only: when `on`, unnamed files are not tried, as on a file
// system without O_TMPFILE, so the named temporary is used.
void publish_refuse_unnamed_for_tests(bool on);
