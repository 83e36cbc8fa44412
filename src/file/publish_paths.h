// The names, descriptors and modes that publishing works with
// (file/publish.h): the folder and last component of an output's path, a
// process's own descriptor named by a path, fresh temporary names, the
// calls that are retried after EINTR, and the permission rules that a
// group change implies. Plain functions over paths and descriptors; none
// touches a Publication.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace publishing {

// A heap copy of the `n` bytes at `s`, terminated (null: no memory).
char* copy_of(const char* s, size_t n);

// What stands before the last slash of `path`: "/" for a name in the root,
// "." for a name without a folder (heap; null: no memory).
char* folder_of(const char* path);

// The last component of `path` (within it).
const char* base_of(const char* path);

// Whether the last component of `path` can name a new file ("x/", "." and
// ".." cannot).
bool names_a_file(const char* path);

// The descriptor that `path` names when it is one of this process's own
// ("/dev/stdout", "/dev/stderr", "/dev/stdin", "/dev/fd/N",
// "/proc/self/fd/N"), or -1.
int descriptor_named(const char* path);

// A fresh temporary name, ".narvo-" and twelve random letters and digits;
// the caller frees it (null: no memory). Uniqueness comes from creating or
// linking it exclusively, so a poor random source only costs retries.
char* temp_name();

// openat and fsync, retried after EINTR.
int openat_retrying(int dir, const char* path, int flags, mode_t mode);
int fsync_retrying(int fd);

// Closes *fd unless it is -1, and sets it to -1.
void close_if_open(int* fd);

// The path under which an open unnamed file can be linked.
struct FdPath {
    char text[32];
};

FdPath fd_path(int fd);

bool same_file(const struct stat& a, const struct stat& b);

// The process's umask, read without changing it where /proc tells it (a
// change would race with the other threads of a host such as Python).
mode_t current_umask();

// Opens the folder `path` for the work relative to it: readable (so that
// it can be synced) where this process may read it, else as a path only (a
// drop folder of mode 0733). Returns the descriptor, or -1 with errno.
int open_folder(const char* path, bool* readable);

// The permission bits `perm` for a file whose group is not the one they
// were meant for: the group gets no more than everyone else.
mode_t group_as_others(mode_t perm);

} // namespace publishing
