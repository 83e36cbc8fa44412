// The ways that write an existing file at the end: see
// file/publish_copy_in.h.
#include "file/publish_copy_in.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "file/hooks.h"
#include "file/publish_bytes.h"
#include "file/publish_paths.h"
#include "file/write_all.h"

namespace publishing {

int open_spool(Publication* pub, int dir, const char* spool, FileError* err) {
    // The spool is never published: only the owner may look.
    int e = dir >= 0 ? open_bytes_file(pub, dir, 0600) : -1;
    if (e != 0) {
        bool readable = false;
        pub->spool_dir = open_folder(spool, &readable);
        e = pub->spool_dir >= 0 ? open_bytes_file(pub, pub->spool_dir, 0600) : errno;
    }
    if (e == 0) return 0;
    if (e == ENOMEM) {
        fail_open(pub, err, e);
        return file_fail(err, FILE_FAIL_NO_MEMORY, ENOMEM, pub->path);
    }
    fail_open(pub, err, e);
    err->spool = spool;
    return file_fail(err, FILE_FAIL_NO_SPOOL, e, pub->path);
}

int open_copy_in(Publication* pub, int fd, const struct stat& end, bool folder_takes_files, const char* spool,
                 FileError* err) {
    pub->way = PUBLISH_COPY_IN;
    pub->target_fd = fd;
    pub->old_mode = end.st_mode & 07777;
    pub->narrowed = pub->old_mode;
    if (pub->meta.known) {
        mode_t perm = pub->meta.mode & 0777;
        if (end.st_gid != pub->meta.gid) perm = group_as_others(perm);
        pub->narrowed = pub->old_mode & (perm | ~mode_t{0777});
        const uid_t me = geteuid();
        if (pub->narrowed != pub->old_mode && me != 0 && me != end.st_uid) return fail_open(pub, err, EPERM);
    }
    return open_spool(pub, folder_takes_files ? pub->dirfd : -1, spool, err);
}

int copy_in(Publication* pub, FileError* err) {
    struct stat st;
    if (fstat(pub->fd, &st) != 0) return fail_publish(pub, err, FILE_FAIL_WRITE, errno);
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    const bool at_start = pub->way == PUBLISH_COPY_IN;
    int64_t at = 0;
    if (!at_start) {
        // Where the descriptor's next byte goes: its end when it appends.
        const int flags = fcntl(pub->target_fd, F_GETFL);
        struct stat tst;
        off_t pos = lseek(pub->target_fd, 0, SEEK_CUR);
        if (flags >= 0 && (flags & O_APPEND) != 0 && fstat(pub->target_fd, &tst) == 0) pos = tst.st_size;
        at = pos < 0 ? 0 : pos;
    }
    if (at_start && pub->narrowed != pub->old_mode && fchmod(pub->target_fd, pub->narrowed) != 0)
        return fail_publish(pub, err, FILE_FAIL_WRITE, errno);
    // A size limit that the copy would pass is known before it starts.
    struct rlimit cap {};
    if (getrlimit(RLIMIT_FSIZE, &cap) == 0 && cap.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(at) + len > static_cast<uint64_t>(cap.rlim_cur))
        return fail_publish(pub, err, FILE_FAIL_WRITE, EFBIG);
    if (len > 0) {
        // The blocks are reserved, the size kept (an appending descriptor
        // appends at the end): fallocate, not posix_fallocate, whose
        // stand-in for file systems without it writes zeros.
        int rc;
        do rc = fallocate(pub->target_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(len));
        while (rc != 0 && errno == EINTR);
        // A file system that cannot reserve room is written all the same.
        if (rc != 0 && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)
            return fail_publish(pub, err, FILE_FAIL_WRITE, errno);
    }
    const FileHooks& hooks = file_hooks();
    hooks.block();
    // The spool's bytes from its start, to the target's start or where it
    // stands (appending if it appends).
    int e = copy_range(pub->fd, 0, pub->target_fd, at_start ? 0 : -1, len);
    if (e == 0 && at_start && ftruncate(pub->target_fd, static_cast<off_t>(len)) != 0) e = errno;
    hooks.unblock();
    if (e == ENOMEM) return fail_publish(pub, err, FILE_FAIL_NO_MEMORY, ENOMEM);
    if (e != 0) return fail_publish(pub, err, FILE_FAIL_WRITE, e);
    if (at_start && pub->meta.known && pub->meta.times) {
        const struct timespec times[2] = {pub->meta.atime, pub->meta.mtime};
        (void)futimens(pub->target_fd, times);
    }
    if (fsync_retrying(pub->target_fd) != 0 && errno != EINVAL && errno != EROFS)
        return fail_publish(pub, err, FILE_FAIL_WRITE, errno);
    int fd = pub->target_fd;
    pub->target_fd = -1;
    if (close(fd) != 0) return fail_publish(pub, err, FILE_FAIL_CLOSE, errno);
    close_if_open(&pub->fd);
    drop_temp(pub);
    return 0;
}

} // namespace publishing
