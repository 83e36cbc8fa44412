// The choice of way for an output and its life (file/publish.h):
// publish_open examines what lies under the name and settles the way
// before any work, publish_finish completes the output by its way
// (file/publish_name.h for the ways that give a name,
// file/publish_copy_in.h for those that write an existing file at the
// end, the direct way here), publish_abandon drops it.
#include "file/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file/hooks.h"
#include "file/publish_bytes.h"
#include "file/publish_copy_in.h"
#include "file/publish_name.h"
#include "file/publish_paths.h"
#include "file/publish_seam.h"

void (*publish_between_checks_seam)(const char* path) = nullptr;

using namespace publishing;

namespace {

// Opens an output whose name cannot be a file ("x/", ".."): created
// exclusively, or with `force` an existing one truncated. A file this call
// created is guarded until it is complete. The signals are held only while
// a file is created and guarded: opening an existing FIFO waits for a
// reader, and an interrupt must end that wait.
int open_direct(Publication* pub, int force, FileError* err) {
    constexpr int BASE = O_WRONLY | O_CLOEXEC;
    const FileHooks& hooks = file_hooks();
    pub->way = PUBLISH_DIRECT;
    for (int attempt = 0; attempt < 4; ++attempt) {
        hooks.block();
        int fd = openat_retrying(AT_FDCWD, pub->path, BASE | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            pub->fd = fd;
            pub->created = true;
            hooks.guard(AT_FDCWD, pub->path);
            hooks.unblock();
            return 0;
        }
        const int e = errno;
        hooks.unblock();
        if (e != EEXIST) return fail_open(pub, err, e);
        if (!force) return file_fail(err, FILE_FAIL_EXISTS, 0, pub->path);
        fd = openat_retrying(AT_FDCWD, pub->path, BASE | O_TRUNC, 0);
        if (fd >= 0) {
            pub->fd = fd;
            return 0;
        }
        // ENOENT: the entry went away meanwhile (try to create it again), or
        // it is a dangling symbolic link, whose target is not created.
        if (errno != ENOENT) break;
    }
    return fail_open(pub, err, errno);
}

// Whether the file open as `fd` is where a file system is mounted on the
// folder `dir` (a bind-mounted file): a rename over it cannot succeed.
// Known where statx tells mount ids; elsewhere taken to be no mount point.
bool is_mount_point(int fd, int dir) {
    struct statx a {}, b {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &a) != 0 || statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &b) != 0)
        return false;
    if ((a.stx_mask & STATX_MNT_ID) == 0 || (b.stx_mask & STATX_MNT_ID) == 0) return false;
    return a.stx_mnt_id != b.stx_mnt_id;
}

// Whether this process may rename a file over `end` in the folder `dir`:
// in a folder with the sticky bit (/tmp) only the owner of the file or of
// the folder may.
bool may_rename_over(int dir, const struct stat& end) {
    struct stat st;
    if (fstat(dir, &st) != 0 || (st.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = geteuid();
    return me == 0 || me == end.st_uid || me == st.st_uid;
}

// The errno for an entry that is no longer what was examined: a symbolic
// link swapped in, or another file.
int changed_errno(const struct stat& now) { return S_ISLNK(now.st_mode) ? ELOOP : EAGAIN; }

// Opens the existing entry `base` of the output's folder for writing,
// without following a link and without waiting for a FIFO's reader with
// anything held, and checks that it is the entry that was examined
// (`seen`). Returns the descriptor, or -1 with errno.
int open_seen(Publication* pub, const struct stat& seen, int extra) {
    int fd = openat_retrying(pub->dirfd, pub->base, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | extra, 0);
    if (fd < 0) return -1;
    struct stat now;
    if (fstat(fd, &now) != 0 || !same_file(now, seen)) {
        const int e = fstat(fd, &now) != 0 ? errno : changed_errno(now);
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Whether this process may write the file open as `probe` (an O_PATH
// descriptor of the entry `seen`): 0 or the errno that opening it for
// writing would give. Asked of the descriptor itself (faccessat2); where the
// kernel lacks that, of its /proc name, and without /proc by opening it.
int may_write(Publication* pub, int probe, const struct stat& seen) {
    if (faccessat(probe, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL && errno != ENOENT) return errno;
    if (faccessat(AT_FDCWD, fd_path(probe).text, W_OK, AT_EACCESS) == 0) return 0;
    if (errno != ENOENT) return errno;
    const int fd = open_seen(pub, seen, O_NONBLOCK);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// -f onto an existing regular file reached by its own name (`seen`, from
// the folder's entry): examined through a descriptor of that very file, then
// renamed over once the output is complete, or written into where it cannot
// be renamed over.
int open_existing_file(Publication* pub, const struct stat& seen, const char* spool, FileError* err) {
    int probe = openat_retrying(pub->dirfd, pub->base, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (probe < 0) return fail_open(pub, err, errno);
    struct stat st;
    if (fstat(probe, &st) != 0 || !same_file(st, seen) || !S_ISREG(st.st_mode)) {
        const int e = fstat(probe, &st) != 0 ? errno : changed_errno(st);
        close(probe);
        return fail_open(pub, err, e);
    }
    if (!pub->meta.known) {
        // Nothing to inherit: the replacement keeps the old file's mode and owner.
        pub->meta = file_meta(st);
        pub->meta.times = false;
    }
    // -f replaces only a file that could be written; the question is asked
    // without opening it for writing (a running executable can be renamed
    // over, not opened so).
    if (const int e = may_write(pub, probe, st); e != 0) {
        close(probe);
        return fail_open(pub, err, e);
    }
    const bool keeps_place = is_mount_point(probe, pub->dirfd) || !may_rename_over(pub->dirfd, st);
    close(probe);
    if (!keeps_place) {
        pub->way = PUBLISH_REPLACE;
        const int e = open_bytes_file(pub, pub->dirfd, 0600);
        if (e == 0) return 0;
        // A folder that takes no new file may still hold a file that can
        // be written: -f then writes into it.
        if (e != EACCES && e != EPERM && e != EROFS) return fail_open(pub, err, e);
    }
    const int fd = open_seen(pub, st, 0);
    if (fd < 0) return fail_open(pub, err, errno);
    return open_copy_in(pub, fd, st, keeps_place, spool, err);
}

} // namespace

FileMeta file_meta(const struct stat& st) {
    FileMeta m{};
    if (!S_ISREG(st.st_mode)) return m;
    m.known = true;
    m.times = true;
    m.mode = st.st_mode & 0777;
    m.uid = st.st_uid;
    m.gid = st.st_gid;
    m.atime = st.st_atim;
    m.mtime = st.st_mtim;
    return m;
}

int publish_open(const char* path, int force, const FileMeta* from, const char* spool, Publication* pub,
                 FileError* err) {
    *pub = Publication{};
    pub->fd = pub->target_fd = pub->dirfd = pub->spool_dir = pub->temp_dir = -1;
    pub->path = path;
    *err = FileError{};
    if (spool == nullptr) spool = "/tmp";
    if (from != nullptr) pub->meta = *from;
    const bool a_name = names_a_file(path);
    struct stat st;
    bool exists;
    if (a_name) {
        char* folder = folder_of(path);
        pub->base = copy_of(base_of(path), std::strlen(base_of(path)));
        if (folder == nullptr || pub->base == nullptr) {
            std::free(folder);
            release(pub);
            return file_fail(err, FILE_FAIL_NO_MEMORY, ENOMEM, path);
        }
        pub->dirfd = open_folder(folder, &pub->dir_readable);
        std::free(folder);
        if (pub->dirfd < 0) return fail_open(pub, err, errno);
        exists = fstatat(pub->dirfd, pub->base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
        exists = lstat(path, &st) == 0;
    }
    if (!exists && errno != ENOENT) return fail_open(pub, err, errno);
    if (exists && !force) {
        release(pub);
        return file_fail(err, FILE_FAIL_EXISTS, EEXIST, path);
    }
    if (publish_between_checks_seam != nullptr) publish_between_checks_seam(path);
    if (exists) {
        // One of this process's own descriptors: written where it stands.
        const int named = descriptor_named(path);
        const int flags = named >= 0 ? fcntl(named, F_GETFL) : -1;
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
            int fd = fcntl(named, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) return fail_open(pub, err, errno);
            struct stat end;
            if (fstat(fd, &end) == 0 && S_ISREG(end.st_mode)) {
                pub->way = PUBLISH_DESCRIPTOR;
                pub->target_fd = fd;
                return open_spool(pub, -1, spool, err);
            }
            pub->way = PUBLISH_DIRECT;
            pub->fd = fd;
            return 0;
        }
    }
    if (!a_name) return open_direct(pub, force, err);
    if (exists && S_ISLNK(st.st_mode)) {
        // The kernel follows the link, by the system's rules for links
        // (fs.protected_symlinks among them), and the bytes go through
        // what it opened, decided by what it is.
        int fd = openat_retrying(pub->dirfd, pub->base, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
        if (fd < 0) return fail_open(pub, err, errno);
        struct stat end;
        if (fstat(fd, &end) != 0) {
            const int e = errno;
            close(fd);
            return fail_open(pub, err, e);
        }
        if (!S_ISREG(end.st_mode)) {
            pub->way = PUBLISH_DIRECT;
            pub->fd = fd;
            return 0;
        }
        return open_copy_in(pub, fd, end, true, spool, err);
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO, a device, a directory (which fails): written as opened,
        // the wait for a FIFO's reader with the signals let through.
        pub->way = PUBLISH_DIRECT;
        pub->fd = open_seen(pub, st, 0);
        if (pub->fd < 0) return fail_open(pub, err, errno);
        return 0;
    }
    if (exists) return open_existing_file(pub, st, spool, err);
    pub->way = PUBLISH_LINK;
    // An inherited mode is set at the end; until then only the owner may look.
    const int e = open_bytes_file(pub, pub->dirfd, pub->meta.known ? 0600 : 0666);
    if (e == ENOMEM) {
        release(pub);
        return file_fail(err, FILE_FAIL_NO_MEMORY, e, path);
    }
    if (e != 0) return fail_open(pub, err, e);
    return 0;
}

int publish_finish(Publication* pub, FileError* err) {
    *err = FileError{};
    if (pub->way == PUBLISH_DIRECT) {
        struct stat st;
        // A regular file written in place reaches the disk before success too.
        if (fstat(pub->fd, &st) == 0 && S_ISREG(st.st_mode) && fsync_retrying(pub->fd) != 0)
            return fail_publish(pub, err, FILE_FAIL_WRITE, errno);
        int fd = pub->fd;
        pub->fd = -1;
        const bool created = pub->created;
        pub->created = false;
        if (close(fd) != 0) {
            const int e = errno;
            if (created) {
                unlink(pub->path);
                file_hooks().unguard();
            }
            release(pub);
            return file_fail(err, FILE_FAIL_CLOSE, e, pub->path);
        }
        if (created) file_hooks().unguard();
        release(pub);
        return 0;
    }
    if (pub->way == PUBLISH_COPY_IN || pub->way == PUBLISH_DESCRIPTOR) {
        if (copy_in(pub, err) != 0) return -1; // no new name, so the folder is as it was
    } else if (finish_named(pub, err) != 0) {
        return -1;
    }
    release(pub);
    return 0;
}

void publish_abandon(Publication* pub) {
    if (pub->way == PUBLISH_DIRECT && pub->created) {
        unlink(pub->path);
        file_hooks().unguard();
        pub->created = false;
    }
    close_if_open(&pub->fd);
    close_if_open(&pub->target_fd);
    drop_temp(pub);
    release(pub);
}
