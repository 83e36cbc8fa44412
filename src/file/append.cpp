#include "file/append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/write_all.h"

namespace {

// How many times a lock is taken again on a file replaced while it was
// waited for, or a creation turned into an append, before giving up.
constexpr int ATTEMPTS = 64;

int open_retrying(const char* path, int flags) {
    int fd;
    do fd = open(path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Waits for the lock of `fd`; a signal asks check.interrupted whether to
// go on waiting.
int flock_waiting(int fd, const AppendCheck& check) {
    for (;;) {
        if (flock(fd, LOCK_EX) == 0) return 0;
        if (errno != EINTR) return -1;
        if (check.interrupted != nullptr && check.interrupted(check.ctx) != 0) {
            errno = EINTR;
            return -1;
        }
    }
}

void close_lock(Append* a) {
    if (a->lock_fd >= 0) close(a->lock_fd); // closing drops the lock
    a->lock_fd = -1;
}

// Copies `len` bytes of `from`, from offset `at`, to where `to` stands:
// copy_file_range (which shares blocks where the file system can), else
// the rest through copy_range. Returns 0 or an errno.
int copy_bytes(int from, uint64_t at, int to, uint64_t len) {
    auto off = static_cast<off_t>(at);
    uint64_t done = 0;
    while (done < len) {
        const uint64_t step = len - done < (uint64_t{1} << 30) ? len - done : uint64_t{1} << 30;
        const ssize_t n = copy_file_range(from, &off, to, nullptr, static_cast<size_t>(step), 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) return EIO; // the old file is shorter than it was under the lock
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
            return errno;
        break; // the two files cannot be copied between in the kernel
    }
    if (done == len) return 0;
    return copy_range(from, static_cast<uint64_t>(off), to, -1, len - done);
}

// Adds `len` bytes of `from` (from offset `at`) to the new file.
int add_bytes(Append* a, int from, uint64_t at, uint64_t len, FileError* err) {
    if (len == 0) return 0;
    if (const int e = copy_bytes(from, at, a->out.pub.fd, len); e != 0) {
        outfile_abandon(&a->out);
        close_lock(a);
        if (e == ENOMEM) return file_fail(err, FILE_FAIL_NO_MEMORY, e, a->path);
        return file_fail(err, FILE_FAIL_WRITE, e, a->path);
    }
    writeback_note(&a->out.wb, a->out.appended, len);
    a->out.appended += len;
    return 0;
}

// Whether the way the output was opened writes the bytes as they come or
// where a descriptor stands (nothing of the old file is copied then).
bool written_as_opened(const Append* a) {
    return a->out.pub.way == PUBLISH_DIRECT || a->out.pub.way == PUBLISH_DESCRIPTOR;
}

// Opens the old file `path` for the append: a regular file is locked (the
// lock taken again on a file that replaced it meanwhile), checked, and its
// bytes start the new file; anything else is written as opened. Returns 0,
// 1 when the name is missing (nothing held), or -1 with *err filled.
int open_existing(Append* a, FileError* err) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        struct stat named;
        if (stat(a->path, &named) != 0) {
            if (errno != ENOENT) return file_fail(err, FILE_FAIL_OPEN, errno, a->path);
            struct stat link;
            // A dangling symbolic link is the file layer's to refuse, as with "wb".
            if (lstat(a->path, &link) != 0) return 1;
        }
        if (stat(a->path, &named) != 0 || !S_ISREG(named.st_mode)) {
            a->as_opened = true;
            return outfile_open(&a->out, a->path, 1, nullptr, a->spool, err);
        }
        // A FIFO swapped in after the stat is not waited for: O_NONBLOCK.
        const int fd = open_retrying(a->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return file_fail(err, FILE_FAIL_OPEN, errno, a->path);
        }
        struct stat held {}, now {};
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd); // replaced after the stat: looked at again
            continue;
        }
        if (flock_waiting(fd, a->check) != 0) {
            const int e = errno;
            close(fd);
            return file_fail(err, FILE_FAIL_OPEN, e, a->path);
        }
        // The lock is on the file still under the name, or on one that an
        // appender before us replaced: then the lock is taken again.
        if (stat(a->path, &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
            close(fd);
            continue;
        }
        a->lock_fd = fd;
        if (fstat(fd, &held) != 0) {
            const int e = errno;
            close_lock(a);
            return file_fail(err, FILE_FAIL_OPEN, e, a->path);
        }
        a->old_len = static_cast<uint64_t>(held.st_size);
        if (a->check.fn != nullptr) {
            if (const int why = a->check.fn(a->check.ctx, fd, a->old_len, a->old_len); why != 0) {
                close_lock(a);
                return file_fail(err, FILE_FAIL_REFUSED, why, a->path);
            }
        }
        if (outfile_open(&a->out, a->path, 1, nullptr, a->spool, err) != 0) {
            close_lock(a);
            return -1;
        }
        if (written_as_opened(a)) {
            a->as_opened = true; // a descriptor of this process: the bytes go where it stands
            return 0;
        }
        return add_bytes(a, fd, 0, a->old_len, err);
    }
    return file_fail(err, FILE_FAIL_OPEN, EAGAIN, a->path);
}

} // namespace

int append_open(Append* a, const char* path, const char* spool, AppendCheck check, FileError* err) {
    *a = Append{path, spool, check, OutputFile{}, -1, 0, false, false};
    a->out.pub.fd = a->out.pub.target_fd = a->out.pub.dirfd = a->out.pub.spool_dir = a->out.pub.temp_dir = -1;
    *err = FileError{};
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const int rc = open_existing(a, err);
        if (rc <= 0) return rc;
        // Missing: created as a new output, its name made exclusively at the end.
        if (outfile_open(&a->out, path, 0, nullptr, spool, err) == 0) {
            a->creating = true;
            return 0;
        }
        if (err->what != FILE_FAIL_EXISTS) return -1;
        // It appeared meanwhile: append to it.
    }
    return file_fail(err, FILE_FAIL_OPEN, EAGAIN, path);
}

int append_write(Append* a, const unsigned char* data, uint64_t len, FileError* err) {
    if (outfile_write(&a->out, data, len, err) != 0) {
        close_lock(a);
        return -1;
    }
    return 0;
}

int append_finish(Append* a, FileError* err) {
    *err = FileError{};
    if (a->as_opened) {
        const int rc = outfile_finish(&a->out, err);
        close_lock(a);
        return rc;
    }
    if (a->check.fn != nullptr) {
        if (const int why = a->check.fn(a->check.ctx, a->out.pub.fd, a->out.appended, a->old_len); why != 0) {
            append_abandon(a);
            return file_fail(err, FILE_FAIL_REFUSED, why, a->path);
        }
    }
    if (!a->creating) {
        const int rc = outfile_finish(&a->out, err);
        close_lock(a);
        return rc;
    }
    // Kept open, so that the bytes outlive a name that another appender
    // made first.
    const int kept = fcntl(a->out.pub.fd, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) {
        const int e = errno;
        append_abandon(a);
        return file_fail(err, FILE_FAIL_NO_MEMORY, e, a->path);
    }
    const uint64_t len = a->out.appended;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (outfile_finish(&a->out, err) == 0 || err->what != FILE_FAIL_EXISTS) break;
        // Another appender made the name first: these bytes follow its.
        Append next{};
        if (append_open(&next, a->path, a->spool, a->check, err) != 0) break;
        if (add_bytes(&next, kept, 0, len, err) != 0) break;
        const bool created = next.creating;
        *a = next;
        if (!created) {
            const int rc = append_finish(a, err);
            close(kept);
            return rc;
        }
    }
    close(kept);
    return err->what == FILE_FAIL_NONE ? 0 : -1;
}

void append_abandon(Append* a) {
    outfile_abandon(&a->out);
    close_lock(a);
}
