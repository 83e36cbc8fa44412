// The completion of an output that gets a name: see file/publish_name.h.
#include "file/publish_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "file/hooks.h"
#include "file/publish_bytes.h"
#include "file/publish_paths.h"

namespace publishing {

namespace {

int fail_naming(Publication* pub, FileError* err, int code) {
    publish_abandon(pub);
    if (code == EEXIST) return file_fail(err, FILE_FAIL_EXISTS, code, pub->path);
    return file_fail(err, FILE_FAIL_OPEN, code, pub->path);
}

// The finished file gets the metadata. An owner or group that cannot be
// given is left as it is, and then the group gets no more rights than
// everyone else, since the bits were meant for another group. Failures are
// not errors: the bytes are what the command promises.
void apply_meta(int fd, const FileMeta& meta) {
    if (!meta.known) return;
    mode_t perm = meta.mode & 0777;
    if (fchown(fd, meta.uid, meta.gid) != 0 && fchown(fd, static_cast<uid_t>(-1), meta.gid) != 0)
        perm = group_as_others(perm);
    (void)fchmod(fd, perm);
    if (meta.times) {
        const struct timespec times[2] = {meta.atime, meta.mtime};
        (void)futimens(fd, times);
    }
}

// Syncs the folder, so that the new name survives a power cut. A folder
// this process may not read (a drop folder) is synced with its whole file
// system, through `file` (a descriptor of the new file); a file system that
// does not sync folders (EINVAL) is passed over.
int sync_folder(Publication* pub, int file, FileError* err) {
    int rc;
    if (pub->dir_readable) {
        rc = fsync_retrying(pub->dirfd);
    } else {
        rc = file >= 0 ? syncfs(file) : -1;
        if (file < 0) errno = EBADF;
    }
    const int e = errno;
    if (rc != 0 && e != EINVAL && e != EROFS) {
        release(pub);
        return file_fail(err, FILE_FAIL_CLOSE, e, pub->path);
    }
    return 0;
}

// Links the complete unnamed file under a fresh temporary name in its
// folder; returns 0 with pub->temp set, or an error number.
int link_as_temp(Publication* pub) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        char* name = temp_name();
        if (name == nullptr) return ENOMEM;
        if (linkat(AT_FDCWD, fd_path(pub->fd).text, pub->dirfd, name, AT_SYMLINK_FOLLOW) == 0) {
            pub->temp = name;
            pub->temp_dir = pub->dirfd;
            file_hooks().guard(pub->dirfd, name);
            return 0;
        }
        const int e = errno;
        std::free(name);
        if (e != EEXIST) return e;
    }
    return EEXIST;
}

// Gives the named temporary `temp` the new name `target`, both in `dir`,
// without replacing anything: renameat2 where the file system has it, else
// a hard link, else (a file system with neither) a check and a rename.
int rename_exclusive(int dir, const char* temp, const char* target) {
    if (renameat2(dir, temp, dir, target, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    if (linkat(dir, temp, dir, target, 0) == 0) {
        unlinkat(dir, temp, 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    struct stat st;
    if (fstatat(dir, target, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(dir, temp, dir, target) == 0 ? 0 : errno;
}

// Names a complete file (its bytes synced): linked or renamed into place.
int name_file(Publication* pub, FileError* err) {
    // No interrupt between a temporary name and the final one: only SIGKILL
    // can leave the temporary.
    const FileHooks& hooks = file_hooks();
    hooks.block();
    int e = 0;
    if (pub->temp == nullptr && pub->way == PUBLISH_LINK) {
        if (linkat(AT_FDCWD, fd_path(pub->fd).text, pub->dirfd, pub->base, AT_SYMLINK_FOLLOW) != 0) e = errno;
        hooks.unblock();
        if (e != 0) return fail_naming(pub, err, e);
        int fd = pub->fd;
        pub->fd = -1;
        if (close(fd) != 0) {
            const int c = errno;
            unlinkat(pub->dirfd, pub->base, 0);
            return fail_publish(pub, err, FILE_FAIL_CLOSE, c);
        }
        return 0;
    }
    if (pub->temp == nullptr) e = link_as_temp(pub);
    if (e == 0) {
        int fd = pub->fd;
        pub->fd = -1;
        if (close(fd) != 0) {
            const int c = errno;
            hooks.unblock();
            return fail_publish(pub, err, FILE_FAIL_CLOSE, c);
        }
        if (pub->way == PUBLISH_LINK)
            e = rename_exclusive(pub->dirfd, pub->temp, pub->base);
        else if (renameat(pub->dirfd, pub->temp, pub->dirfd, pub->base) != 0)
            e = errno;
        if (e == 0) {
            // Renamed: the temporary name is gone.
            hooks.unguard();
            std::free(pub->temp);
            pub->temp = nullptr;
        }
    }
    hooks.unblock();
    if (e != 0) return fail_naming(pub, err, e);
    return 0;
}

} // namespace

int finish_named(Publication* pub, FileError* err) {
    apply_meta(pub->fd, pub->meta);
    if (pub->widen) (void)fchmod(pub->fd, 0666 & ~current_umask());
    if (fsync_retrying(pub->fd) != 0) return fail_publish(pub, err, FILE_FAIL_WRITE, errno);
    // A folder that cannot be synced itself is synced with its file
    // system, through the file.
    int keep = pub->dir_readable ? -1 : fcntl(pub->fd, F_DUPFD_CLOEXEC, 3);
    int rc = name_file(pub, err);
    if (rc == 0) rc = sync_folder(pub, keep, err);
    if (keep >= 0) close(keep);
    return rc != 0 ? -1 : 0;
}

} // namespace publishing
