#include "file/publish.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "file/hooks.h"
#include "file/write_all.h"

namespace {

bool refuse_unnamed = false;
void (*between_checks)(const char*) = nullptr;

char* copy_of(const char* s, size_t n) {
    auto* p = static_cast<char*>(std::malloc(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// What stands before the last slash of `path`: "/" for a name in the root,
// "." for a name without a folder.
char* folder_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return copy_of(".", 1);
    if (slash == path) return copy_of("/", 1);
    return copy_of(path, static_cast<size_t>(slash - path));
}

const char* base_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Whether the last component of `path` can name a new file ("x/", "." and
// ".." cannot).
bool names_a_file(const char* path) {
    const char* base = base_of(path);
    return *base != '\0' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0;
}

// A fresh temporary name, ".narvo-" and twelve random letters and digits;
// the caller frees it (null: no memory). Uniqueness comes from creating or
// linking it exclusively, so a poor random source only costs retries.
char* temp_name() {
    static std::atomic<uint64_t> counter{0};
    uint64_t z = 0;
    if (getrandom(&z, sizeof z, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof z)) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        z = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
            (static_cast<uint64_t>(getpid()) << 48);
    }
    // splitmix64 over the counter: every call gives new letters whatever the seed was.
    z += (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr char PREFIX[] = ".narvo-";
    constexpr size_t RANDOM = 12;
    auto* name = static_cast<char*>(std::malloc(sizeof PREFIX - 1 + RANDOM + 1));
    if (name == nullptr) return nullptr;
    std::memcpy(name, PREFIX, sizeof PREFIX - 1);
    char* r = name + sizeof PREFIX - 1;
    const uint64_t seed = z;
    for (size_t i = 0; i < RANDOM; ++i) {
        r[i] = LETTERS[z % 36];
        z /= 36;
        if (z == 0) z = seed * 0x2545F4914F6CDD1Du + i;
    }
    r[RANDOM] = '\0';
    return name;
}

int openat_retrying(int dir, const char* path, int flags, mode_t mode) {
    int fd;
    do fd = openat(dir, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int fsync_retrying(int fd) {
    int rc;
    do rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

void close_if_open(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The path under which an open unnamed file can be linked.
struct FdPath {
    char text[32];
};

FdPath fd_path(int fd) {
    FdPath p;
    std::snprintf(p.text, sizeof p.text, "/proc/self/fd/%d", fd);
    return p;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process's umask, read without changing it where /proc tells it (a
// change would race with the other threads of a host such as Python).
mode_t current_umask() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            if (const char* at = std::strstr(buf, "\nUmask:")) return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8));
        }
    }
    const mode_t m = umask(022);
    umask(m);
    return m;
}

// Releases what an opened output holds besides its descriptors.
void release(Publication* pub) {
    std::free(pub->base);
    pub->base = nullptr;
    close_if_open(&pub->dirfd);
    close_if_open(&pub->spool_dir);
    pub->temp_dir = -1;
}

// Opens the folder `path` for the work relative to it: readable (so that
// it can be synced) where this process may read it, else as a path only (a
// drop folder of mode 0733). Returns the descriptor, or -1 with errno.
int open_folder(const char* path, bool* readable) {
    int fd = openat_retrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    *readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = openat_retrying(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    return fd;
}

int fail_open(Publication* pub, FileError* err, int code) {
    close_if_open(&pub->fd);
    close_if_open(&pub->target_fd);
    release(pub);
    return file_fail(err, FILE_FAIL_OPEN, code, pub->path);
}

// Opens an output whose name cannot be a file ("x/", "..") as every output
// was opened before: created exclusively, or with `force` an existing one
// truncated. A file this call created is guarded until it is complete. The
// signals are held only while a file is created and guarded: opening an
// existing FIFO waits for a reader, and an interrupt must end that wait.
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

// Opens the file that holds the bytes until they are published: unnamed in
// the folder `dir`, made with the permission bits `unnamed_mode`, else a
// named temporary there, private (0600) until the end. Returns 0 with
// pub->fd set, or the error number of a folder that takes neither.
int open_bytes_file(Publication* pub, int dir, mode_t unnamed_mode) {
    if (!refuse_unnamed) {
        int fd = openat_retrying(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, unnamed_mode);
        if (fd >= 0) {
            // The name is given through /proc; without it, the fallback.
            if (access(fd_path(fd).text, F_OK) == 0) {
                pub->fd = fd;
                return 0;
            }
            close(fd);
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return errno;
        }
    }
    // Creating the temporary and guarding it are one step for the signals.
    const FileHooks& hooks = file_hooks();
    int e = EEXIST;
    for (int attempt = 0; attempt < 64 && e == EEXIST; ++attempt) {
        char* name = temp_name();
        if (name == nullptr) return ENOMEM;
        hooks.block();
        int fd = openat_retrying(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            pub->fd = fd;
            pub->temp = name;
            pub->temp_dir = dir;
            pub->widen = unnamed_mode != 0600;
            hooks.guard(dir, name);
            hooks.unblock();
            return 0;
        }
        e = errno;
        hooks.unblock();
        std::free(name);
    }
    return e;
}

// Opens the file that holds the bytes of an output written into an existing
// file at the end (PUBLISH_COPY_IN, PUBLISH_DESCRIPTOR): in the output's
// folder when it takes one (`dir`, -1: none), else in the spool folder.
// Where neither does, the old file could only be written from the start
// while the input may still be read, so the output is refused before any
// work.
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

// The permission bits `perm` for a file whose group is not the one they
// were meant for: the group gets no more than everyone else.
mode_t group_as_others(mode_t perm) {
    const mode_t others = perm & 07;
    return (perm & 0707) | ((((perm >> 3) & 07) & others) << 3);
}

// -f onto an existing regular file that keeps its place and is written
// into at the end (`fd`, opened for writing, not truncated, its status
// `end`): the end of a symbolic link, a mount point, a file whose folder
// takes no new file or that may not be renamed over. The input's mode
// narrows it (never widens it), with the group bits cut as a rename would
// cut them when the group differs; a narrowing this process may not make is
// refused now, before the work.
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

// Removes the named temporary, then stops guarding it (in that order, so a
// signal in between finds nothing rather than a file it would not remove).
void drop_temp(Publication* pub) {
    if (pub->temp == nullptr) return;
    unlinkat(pub->temp_dir, pub->temp, 0);
    file_hooks().unguard();
    std::free(pub->temp);
    pub->temp = nullptr;
}

int fail_publish(Publication* pub, FileError* err, FileFailure what, int code) {
    publish_abandon(pub);
    return file_fail(err, what, code, pub->path);
}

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

// Copies the spool's `len` bytes to `fd` at `at` (-1: where the descriptor
// stands, appending if it appends). Returns 0, -1 (errno set) or ENOMEM.
int copy_spool(int spool, int fd, uint64_t len, int64_t at) {
    constexpr size_t PIECE = size_t{1} << 20;
    auto* buf = static_cast<unsigned char*>(std::malloc(PIECE));
    if (buf == nullptr) return ENOMEM;
    int rc = 0;
    for (uint64_t done = 0; done < len && rc == 0;) {
        ssize_t r = pread(spool, buf, static_cast<size_t>(std::min<uint64_t>(PIECE, len - done)),
                          static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            rc = -1;
            break;
        }
        rc = write_all(fd, buf, static_cast<uint64_t>(r), at < 0 ? -1 : at + static_cast<int64_t>(done));
        done += static_cast<uint64_t>(r);
    }
    const int e = errno;
    std::free(buf);
    errno = e;
    return rc;
}

// Writes the complete spooled bytes into the existing file: its mode
// narrowed first (never widened, its owner kept), room for every byte
// reserved before the first is written, so that a full disk or a size limit
// leaves the old file as it was; then written over from the start (or, for
// a descriptor, where it stands), cut to length, given the input's times,
// synced. The signals wait meanwhile, so an interrupt cannot stop the copy
// half way either.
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
    int rc = copy_spool(pub->fd, pub->target_fd, len, at_start ? 0 : -1);
    if (rc == 0 && at_start && ftruncate(pub->target_fd, static_cast<off_t>(len)) != 0) rc = -1;
    const int e = errno;
    hooks.unblock();
    if (rc == ENOMEM) return fail_publish(pub, err, FILE_FAIL_NO_MEMORY, ENOMEM);
    if (rc != 0) return fail_publish(pub, err, FILE_FAIL_WRITE, e);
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

// The descriptor that `path` names when it is one of this process's own
// ("/dev/stdout", "/dev/stderr", "/dev/stdin", "/dev/fd/N",
// "/proc/self/fd/N"), or -1.
int descriptor_named(const char* path) {
    if (std::strcmp(path, "/dev/stdin") == 0) return 0;
    if (std::strcmp(path, "/dev/stdout") == 0) return 1;
    if (std::strcmp(path, "/dev/stderr") == 0) return 2;
    const char* digits = nullptr;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(prefix);
        if (std::strncmp(path, prefix, n) == 0) digits = path + n;
    }
    if (digits == nullptr || *digits == '\0') return -1;
    int fd = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || fd > 1000000) return -1;
        fd = fd * 10 + (*p - '0');
    }
    return fd;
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
    // -f replaces only a file that could be written, as it always did; the
    // question is asked without opening it for writing (a running
    // executable can be renamed over, not opened so).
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
        // be written: -f then writes into it, as it always did.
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

void publish_refuse_unnamed_for_tests(bool on) { refuse_unnamed = on; }

void publish_between_checks_for_tests(void (*hook)(const char* path)) { between_checks = hook; }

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
    if (between_checks != nullptr) between_checks(path);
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
    } else {
        apply_meta(pub->fd, pub->meta);
        if (pub->widen) (void)fchmod(pub->fd, 0666 & ~current_umask());
        if (fsync_retrying(pub->fd) != 0) return fail_publish(pub, err, FILE_FAIL_WRITE, errno);
        // A folder that cannot be synced itself is synced with its file
        // system, through the file.
        int keep = pub->dir_readable ? -1 : fcntl(pub->fd, F_DUPFD_CLOEXEC, 3);
        int rc = name_file(pub, err);
        if (rc == 0) rc = sync_folder(pub, keep, err);
        if (keep >= 0) close(keep);
        if (rc != 0) return -1;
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
