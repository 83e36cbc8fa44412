// Whole-file reading and writing for the program. Reading is the
// program's own; writing goes through the file layer (file/), whose
// failures end the process here through fail_fatal with its message. The
// functions return only on success.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "file/file_error.h"
#include "file/output_file.h"
#include "core/sink.h"

// Largest input that load_file accepts: a size that fits a signed 32-bit count.
inline constexpr uint64_t MAX_INPUT_SIZE = 2147483647u;

// Reads the whole file at `path` (used exactly as given) into a new heap
// buffer that the caller releases with free(). Stores the byte count in *len.
// A regular file of 2^31 bytes or more is refused with "<path>: bad size"
// before anything is read. Anything else that can be read (a pipe, a FIFO,
// /dev/stdin, a character device) reports no useful size, so it is read to
// its end, and refused with "<path>: bad size" as soon as more than
// MAX_INPUT_SIZE bytes have arrived.
unsigned char* load_file(const char* path, uint64_t* len);

// Opens `path` for reading as every input is opened: "cannot open <path>:
// <reason>", "cannot stat <path>: <reason>", and a directory refused with
// "cannot read <path>". Returns the descriptor, with its status in *st;
// sizes are the caller's to check.
int input_open(const char* path, struct stat* st);

// An input as a command holds it: a read-only mapping of a regular file of
// at least MAP_MIN_SIZE bytes (page-cache pages shared with the system, not a
// fresh copy), otherwise a heap buffer filled by load_file's rules.
struct InputBytes {
    unsigned char* data; // writable only in the sense that its pages may be released
    uint64_t len;
    bool mapped;
    FileMeta meta; // what an output made from it inherits (known for a regular file)
};

inline constexpr uint64_t MAP_MIN_SIZE = uint64_t{1} << 20;

// Reads `path` by load_file's rules (the same messages, the same limits) and
// returns its bytes. A mapped file that shrinks while it is read ends the
// process with "cannot read <path>" (cli/interrupt.h), never a crash.
InputBytes load_input(const char* path);

// Gives the input's memory back (munmap or free).
void release_input(InputBytes* in);

// The program's side of an output file (file/output_file.h): the same
// record, every failure ending the process with the file layer's message.
// Opens `path` for writing: without `force` an existing name is refused,
// with it the finished file replaces the old one. `from` is the input's
// metadata, which the finished file inherits (null: none). Failures end the
// process: an existing name without `force` and a folder that takes no file
// are refused here, so a command calls it once its input is checked.
OutputFile output_open(const char* path, int force, const FileMeta* from);

// output_open's work without its ending: 0 with the output in *out, or -1
// with the reason in *err, for a caller that must first learn whether its
// input is sound before it reports the output (fail_file then ends the
// process with output_open's message).
int output_try_open(const char* path, int force, const FileMeta* from, OutputFile* out, FileError* err);

// Appends `len` bytes; a failure drops the output (an old file is kept) and
// ends the process with "cannot write <path>".
void output_write(OutputFile* out, const unsigned char* data, uint64_t len);

// Whether the output is a regular file, so that output_place_at can place
// bytes anywhere in it (a pipe or terminal takes bytes in order only).
bool output_is_regular(const OutputFile* out);

// Writes `len` bytes at `offset` of a regular output, which grows to hold
// them. Returns 0, or the errno of a write that failed, with the output as
// it stands: the caller then ends with output_write_failed. Never ends the
// process, and may be called from several threads at once with pieces
// that do not overlap: their writes take turns under one lock (what a
// file system does with the writes of one file anyway), and the writeback
// bookkeeping has a lock of its own (file/writeback.h).
int output_place_at(OutputFile* out, uint64_t offset, const unsigned char* data, uint64_t len);

// Ends the process with the message of `err` (file/file_error.h).
[[noreturn]] void fail_file(const FileError& err);

// Drops the output and ends the process with "cannot write <path>", as a
// failed output_write does; for a write that output_place_at reported.
[[noreturn]] void output_write_failed(OutputFile* out);

// Drops the output, for a command that fails after it was opened: nothing
// new is left under any name, and an existing file given with -f is as it
// was.
void output_discard(OutputFile* out);

// Completes the output: from now on it is under its name, whole and on
// disk. Failures end the process as publish_finish says ("cannot write",
// "already exists" if the name appeared meanwhile, "cannot open ... for
// writing", "cannot close"), with nothing new left under the name.
void output_close(OutputFile* out);

// Writes `len` bytes from `data` (null allowed when len is 0) to `path`,
// inheriting no metadata. Without `force` the name is made exclusively, so
// anything already under it (a dangling symbolic link included) is refused
// with "<path> already exists (use -f to overwrite)" and left untouched. With
// `force` an existing file is replaced entirely (file/publish.h says how). If
// writing or closing fails, nothing new is left under the name.
void save_file(const char* path, const unsigned char* data, uint64_t len, int force);

// Size of the window through which outputs are written in pieces. A window
// that fits a core's second-level cache makes the rebuild itself faster, but
// the four times as many writes cost as much again end to end (raw-dec of
// 256 MiB measured the same with 256 KiB, 512 KiB and 1 MiB).
inline constexpr uint64_t OUTPUT_WINDOW = uint64_t{1} << 20;

// A ByteSink over `window` (OUTPUT_WINDOW bytes) whose flush appends to `out`.
ByteSink output_sink(OutputFile* out, unsigned char* window);
