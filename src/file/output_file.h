// An output file written in pieces, published by file/publish.h: a regular
// file is written without a name and gets it only in outfile_finish,
// complete, with its metadata and synced to disk; anything else (a device, a
// pipe) is written as opened. Without `force` an existing name is refused;
// with it an old file stays whole until the new one replaces it. Nothing
// here prints or ends the process: failures come back as a FileError.
#pragma once

#include <cstdint>

#include "file/file_error.h"
#include "file/publish.h"
#include "file/writeback.h"

struct OutputFile {
    const char* path;
    Publication pub;
    uint64_t appended; // bytes written in order by outfile_write
    Writeback wb;      // the disk's work started as the bytes come (file/writeback.h)
};

// Opens `path` for writing by publish_open's rules into *out; `from` is the
// input's metadata, which the finished file inherits (null: none), `spool`
// the folder for a spool file (null: /tmp). Returns 0, or -1 with *err
// filled and nothing held.
int outfile_open(OutputFile* out, const char* path, int force, const FileMeta* from, const char* spool,
                 FileError* err);

// Appends `len` bytes. Returns 0, or -1 with FILE_FAIL_WRITE in *err: the
// output is then dropped (an old file is kept).
int outfile_write(OutputFile* out, const unsigned char* data, uint64_t len, FileError* err);

// Whether the output is a regular file, so that outfile_place_at can place
// bytes anywhere in it (a pipe or terminal takes bytes in order only).
bool outfile_is_regular(const OutputFile* out);

// Writes `len` bytes at `offset` of a regular output, which grows to hold
// them. Returns 0, or the errno of a write that failed, with the output as
// it stands (the caller then drops it). May be called from several threads
// at once with pieces that do not overlap: their writes take turns under
// one lock (what a file system does with the writes of one file anyway),
// and the writeback bookkeeping has a lock of its own (file/writeback.h).
int outfile_place_at(OutputFile* out, uint64_t offset, const unsigned char* data, uint64_t len);

// Completes the output: from now on it is under its name, whole and on
// disk. Returns 0, or -1 with *err filled as publish_finish says, with
// nothing new left under the name.
int outfile_finish(OutputFile* out, FileError* err);

// Drops the output: nothing new is left under any name, and an existing
// file given with -f is as it was. Harmless after finish or abandon.
void outfile_abandon(OutputFile* out);
