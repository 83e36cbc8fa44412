// The ways that write an existing file at the end (PUBLISH_COPY_IN: -f onto
// a regular file that keeps its place; PUBLISH_DESCRIPTOR: one of the
// process's own descriptors that is a regular file): the bytes wait in a
// private spool file until the output is complete, then are copied into
// the old file with room reserved first and the signals held, so that a
// full disk or a size limit leaves the old file whole.
#pragma once

#include <sys/stat.h>

#include "file/file_error.h"
#include "file/publish.h"

namespace publishing {

// Opens the spool of a PUBLISH_COPY_IN or PUBLISH_DESCRIPTOR output: in the
// output's folder when it takes one (`dir`, -1: none), else in the folder
// `spool`. Where neither does, the old file could only be written from the
// start while the input may still be read, so the output is refused before
// any work (FILE_FAIL_NO_SPOOL, err->spool set). Returns 0 with pub->fd
// set, or -1 with *err filled and nothing held.
int open_spool(Publication* pub, int dir, const char* spool, FileError* err);

// -f onto an existing regular file that keeps its place and is written
// into at the end (`fd`, opened for writing, not truncated, its status
// `end`): the end of a symbolic link, a mount point, a file whose folder
// takes no new file (`folder_takes_files` false) or that may not be
// renamed over. The input's mode narrows it (never widens it), with the
// group bits cut as a rename would cut them when the group differs; a
// narrowing this process may not make is refused at open, before the work.
// Returns 0, or -1 with *err filled and nothing held.
int open_copy_in(Publication* pub, int fd, const struct stat& end, bool folder_takes_files, const char* spool,
                 FileError* err);

// Writes the complete spooled bytes into the existing file: its mode
// narrowed first (never widened, its owner kept), room for every byte
// reserved before the first is written; then written over from the start
// (or, for a descriptor, where it stands), cut to length, given the
// input's times, synced. The signals wait meanwhile, so an interrupt
// cannot stop the copy half way. Returns 0, or -1 with *err filled; *pub
// holds nothing on failure.
int copy_in(Publication* pub, FileError* err);

} // namespace publishing
