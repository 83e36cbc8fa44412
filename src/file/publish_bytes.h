// The file that holds an output's bytes until it is published
// (file/publish.h), and the release of what a Publication holds: the bytes
// go to a file with no name in the output's folder (O_TMPFILE), else to a
// named temporary there, private (0600) and guarded (file/hooks.h) from
// the moment it exists until it is renamed or removed.
#pragma once

#include <sys/types.h>

#include "file/file_error.h"
#include "file/publish.h"

namespace publishing {

// Opens the file that holds the bytes until they are published: unnamed in
// the folder `dir`, made with the permission bits `unnamed_mode`, else a
// named temporary there, private (0600) until the end (pub->widen: it gets
// 0666 less the umask then, when `unnamed_mode` is not 0600). Returns 0
// with pub->fd set, or the error number of a folder that takes neither.
int open_bytes_file(Publication* pub, int dir, mode_t unnamed_mode);

// Removes the named temporary, then stops guarding it (in that order, so a
// signal in between finds nothing rather than a file it would not remove).
void drop_temp(Publication* pub);

// Releases what an opened output holds besides its descriptors.
void release(Publication* pub);

// The failure of publish_open: the descriptors closed, everything
// released, FILE_FAIL_OPEN with the error number `code`. Returns -1.
int fail_open(Publication* pub, FileError* err, int code);

// A failure once the bytes are written: the output abandoned
// (publish_abandon), `what` with the error number `code`. Returns -1.
int fail_publish(Publication* pub, FileError* err, FileFailure what, int code);

} // namespace publishing
