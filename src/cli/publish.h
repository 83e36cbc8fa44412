// How an output file comes into being: whole under its name, or not at all.
//
// A regular-file output is written to a file that has no name yet, made in
// the folder that will hold it (O_TMPFILE), and gets its name only once every
// byte, its permission bits and times are in place and it has reached the
// disk. A new name is made exclusively: linkat fails if anything appeared
// under the name meanwhile. With -f the finished file is linked under a
// unique temporary name in the same folder and renamed over the old one, so
// the old file stays whole until the new one replaces it in one step; an
// input given as its own output is thus read from the old file to its end.
// Once the name exists the folder is synced too, so success is reported only
// for a file that a power cut cannot take away.
//
// Where the folder refuses an unnamed file (a file system without O_TMPFILE)
// the bytes go to a named temporary in the same folder instead,
// ".narvo-XXXXXXXXXXXX", made exclusively and kept private (0600) while an
// inherited mode is pending; every failure removes it, and so does the
// interrupt clean-up (cli/interrupt.h). Only SIGKILL or a power cut can leave
// it behind. (The rename step of -f has the same short window for SIGKILL.)
//
// Written directly, as opened, the way every output used to be:
// - an existing output that is not a regular file (with -f: /dev/stdout, a
//   pipe, a device, a directory, which then fails), and a name that cannot be
//   a file ("x/", "..");
// - with -f, a regular file that has other hard links: the finished bytes are
//   copied into it at the end, so every link sees them (the copy itself is
//   not atomic); the same when its folder takes no new file, or the file may
//   be written but not renamed over (another user's file in a sticky folder),
//   the bytes then waiting in an unnamed file in /tmp, or, failing that,
//   written into it from the start.
//
// As before, -f replaces only a file that this process could open for
// writing; a read-only file is refused, not renamed over.
//
// A symbolic link given as the output with -f keeps its place: the file at
// its end is replaced, in that file's folder.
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
    PUBLISH_DIRECT,  // written as opened (see above)
    PUBLISH_LINK,    // a new name, made exclusively once the file is complete
    PUBLISH_REPLACE, // -f: renamed over the existing regular file once complete
    PUBLISH_COPY_IN, // -f: copied into the existing file once complete
};

// One output being written. Plain data; publish_finish or publish_abandon
// releases what it holds.
struct Publication {
    PublishWay way;
    int fd;           // where the bytes are written
    int target_fd;    // PUBLISH_COPY_IN: the existing file, opened for writing, not yet truncated
    const char* path; // the output as given (every message names it)
    char* target;     // the name the finished file takes: path, or the end of its symbolic links
    char* folder;     // the folder of target
    char* temp;       // a named temporary (the fallback) holding the bytes, or null
    bool created;     // PUBLISH_DIRECT: this call created the file, so a failure removes it
    FileMeta meta;    // what the finished file gets: the input's, else the replaced file's mode and owner
};

// Opens the output `path` for writing and fills *pub. `from` is the input's
// metadata (null or unknown: none). Without `force` anything under the name
// (a dangling symbolic link too) is refused with "<path> already exists (use
// -f to overwrite)"; a folder that takes no file, a missing folder, a
// directory given with -f and the like end with "cannot open <path> for
// writing: <reason>". Nothing is named or changed on disk by this call except
// for a PUBLISH_DIRECT output and a named temporary.
// REQUIRES: interrupt_install has run; `path` stays valid until
// publish_finish or publish_abandon.
void publish_open(const char* path, int force, const FileMeta* from, Publication* pub);

// Completes the output: the metadata, fsync, the name, then a sync of the
// folder. On failure the bytes' file is removed, an old file under the name
// is left as it was (except for the in-place ways, whose own file stays),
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
