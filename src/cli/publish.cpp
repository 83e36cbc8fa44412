#include "cli/publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cli/fatal.h"
#include "cli/interrupt.h"
#include "cli/write_all.h"
#include "core/memory.h"

namespace {

bool refuse_unnamed = false;

char* copy_of(const char* s, size_t n) {
    auto* p = static_cast<char*>(xmalloc(n + 1));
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

// Whether the last component of `path` can name a new file ("x/", "." and
// ".." cannot).
bool names_a_file(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    return *base != '\0' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0;
}

// A fresh temporary name in `folder`, "<folder>/.narvo-" and twelve random
// letters and digits; the caller frees it. Uniqueness comes from creating or
// linking it exclusively, so a poor random source only costs retries.
char* temp_name(const char* folder) {
    static uint64_t state = 0;
    if (state == 0) {
        if (getrandom(&state, sizeof state, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state)) {
            struct timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                    (static_cast<uint64_t>(getpid()) << 48);
        }
        state |= 1;
    }
    constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr char PREFIX[] = "/.narvo-";
    constexpr size_t RANDOM = 12;
    size_t n = std::strlen(folder);
    auto* name = static_cast<char*>(xmalloc(n + sizeof PREFIX - 1 + RANDOM + 1));
    std::memcpy(name, folder, n);
    std::memcpy(name + n, PREFIX, sizeof PREFIX - 1);
    char* r = name + n + sizeof PREFIX - 1;
    // splitmix64: every call gives new letters whatever the seed was.
    state += 0x9E3779B97F4A7C15u;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (size_t i = 0; i < RANDOM; ++i) {
        r[i] = LETTERS[z % 36];
        z /= 36;
        if (z == 0) z = state * 0x2545F4914F6CDD1Du + i;
    }
    r[RANDOM] = '\0';
    return name;
}

[[noreturn]] void cannot_open(const char* path, int err) {
    fail_fatal("cannot open %s for writing: %s", path, std::strerror(err));
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int fsync_retrying(int fd) {
    int rc;
    do rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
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

// Opens the output as every output was opened before: created exclusively,
// or with `force` an existing one truncated. A file this call created is
// guarded against interrupts until it is complete.
void open_direct(const char* path, int force, Publication* pub) {
    constexpr int BASE = O_WRONLY | O_CLOEXEC;
    pub->way = PUBLISH_DIRECT;
    interrupt_block();
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open_retrying(path, BASE | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            pub->fd = fd;
            pub->created = true;
            interrupt_guard(path);
            interrupt_unblock();
            return;
        }
        if (errno != EEXIST) break;
        if (!force) {
            interrupt_unblock();
            fail_fatal("%s already exists (use -f to overwrite)", path);
        }
        fd = open_retrying(path, BASE | O_TRUNC, 0);
        if (fd >= 0) {
            pub->fd = fd;
            interrupt_unblock();
            return;
        }
        // ENOENT: the entry went away meanwhile (try to create it again), or
        // it is a dangling symbolic link, whose target is not created.
        if (errno != ENOENT) break;
    }
    int err = errno;
    interrupt_unblock();
    cannot_open(path, err);
}

// Opens the file that holds the bytes until they are published: unnamed in
// `folder`, else a named temporary there, made with the permission bits
// `create`. Returns 0 with pub->fd set, or the error number of a folder that
// takes neither.
int open_bytes_file(Publication* pub, const char* folder, mode_t create) {
    if (!refuse_unnamed) {
        int fd = open_retrying(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, create);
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
    interrupt_block();
    int err = EEXIST;
    for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
        char* name = temp_name(folder);
        int fd = open_retrying(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create);
        if (fd >= 0) {
            pub->fd = fd;
            pub->temp = name;
            interrupt_guard(name);
            interrupt_unblock();
            return 0;
        }
        err = errno;
        std::free(name);
    }
    interrupt_unblock();
    return err;
}

// Whether this process may rename a file over `end` in `folder`: in a
// folder with the sticky bit (/tmp) only the owner of the file or of the
// folder may.
bool may_rename_over(const char* folder, const struct stat& end) {
    struct stat st;
    if (stat(folder, &st) != 0 || (st.st_mode & S_ISVTX) == 0) return true;
    uid_t me = geteuid();
    return me == 0 || me == end.st_uid || me == st.st_uid;
}

void release(Publication* pub) {
    std::free(pub->target);
    std::free(pub->folder);
    pub->target = pub->folder = nullptr;
}

// The folder for a spool file that no folder of the output's can hold:
// $TMPDIR when it names a folder by an absolute path, else /tmp.
const char* spool_folder() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && t[0] == '/' ? t : "/tmp";
}

// Opens the file that holds the bytes of an output written into an existing
// file at the end (PUBLISH_COPY_IN, PUBLISH_DESCRIPTOR): in the output's
// folder when it takes one (`folder`, null: none), else in spool_folder().
// Where neither does, the old file could only be written from the start
// while the input may still be read, so the output is refused before any
// work.
void open_spool(Publication* pub, const char* folder) {
    // The spool is never published: only the owner may look.
    int err = folder != nullptr ? open_bytes_file(pub, folder, 0600) : -1;
    if (err != 0) err = open_bytes_file(pub, spool_folder(), 0600);
    if (err == 0) return;
    int fd = pub->target_fd;
    pub->target_fd = -1;
    close(fd);
    release(pub);
    fail_fatal("cannot open %s for writing: neither its folder nor %s takes a temporary file", pub->path,
               spool_folder());
}

// -f onto an existing regular file that keeps its place and is written
// into at the end (`fd`, opened for writing, not truncated): the end of a
// symbolic link, a mount point, a file whose folder takes no new file or
// that may not be renamed over.
void open_copy_in(Publication* pub, int fd, const struct stat& end, bool folder_takes_files) {
    pub->way = PUBLISH_COPY_IN;
    pub->target_fd = fd;
    pub->old_mode = end.st_mode & 07777;
    open_spool(pub, folder_takes_files ? pub->folder : nullptr);
}

// Removes the named temporary, then stops guarding it (in that order, so a
// signal in between finds nothing rather than a file it would not remove).
void drop_temp(Publication* pub) {
    if (pub->temp == nullptr) return;
    unlink(pub->temp);
    interrupt_unguard();
    std::free(pub->temp);
    pub->temp = nullptr;
}

[[noreturn]] void fail_publish(Publication* pub, const char* what) {
    publish_abandon(pub);
    fail_fatal("%s %s", what, pub->path);
}

[[noreturn]] void fail_naming(Publication* pub, int err) {
    publish_abandon(pub);
    if (err == EEXIST) fail_fatal("%s already exists (use -f to overwrite)", pub->path);
    cannot_open(pub->path, err);
}

// The finished file gets the metadata. An owner or group that cannot be
// given is left as it is, and then the group gets no more rights than
// everyone else, since the bits were meant for another group. Failures are
// not errors: the bytes are what the command promises.
void apply_meta(int fd, const FileMeta& meta) {
    if (!meta.known) return;
    mode_t perm = meta.mode & 0777;
    if (fchown(fd, meta.uid, meta.gid) != 0 && fchown(fd, static_cast<uid_t>(-1), meta.gid) != 0) {
        mode_t others = perm & 07;
        perm = (perm & 0707) | ((((perm >> 3) & 07) & others) << 3);
    }
    (void)fchmod(fd, perm);
    if (meta.times) {
        const struct timespec times[2] = {meta.atime, meta.mtime};
        (void)futimens(fd, times);
    }
}

// Syncs the folder, so that the new name survives a power cut. A folder
// that cannot be opened for reading, or a file system that does not sync
// folders (EINVAL), is passed over.
void sync_folder(Publication* pub) {
    int dfd = open_retrying(pub->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd < 0) return;
    int rc = fsync_retrying(dfd);
    int err = errno;
    close(dfd);
    if (rc != 0 && err != EINVAL && err != EROFS) {
        release(pub);
        fail_fatal("cannot close %s", pub->path);
    }
}

// Links the complete unnamed file under a fresh temporary name in its
// folder; returns 0 with pub->temp set, or an error number.
int link_as_temp(Publication* pub) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        char* name = temp_name(pub->folder);
        if (linkat(AT_FDCWD, fd_path(pub->fd).text, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) {
            pub->temp = name;
            interrupt_guard(name);
            return 0;
        }
        int err = errno;
        std::free(name);
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

// Gives the named temporary the new name `target` without replacing
// anything: renameat2 where the file system has it, else a hard link, else
// (a file system with neither) a check and a rename.
int rename_exclusive(const char* temp, const char* target) {
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    if (link(temp, target) == 0) {
        unlink(temp);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    struct stat st;
    if (lstat(target, &st) == 0) return EEXIST;
    return rename(temp, target) == 0 ? 0 : errno;
}

// Names a complete file (its bytes synced): linked or renamed into place.
void name_file(Publication* pub) {
    // No interrupt between a temporary name and the final one: only SIGKILL
    // can leave the temporary.
    interrupt_block();
    int err = 0;
    if (pub->temp == nullptr && pub->way == PUBLISH_LINK) {
        if (linkat(AT_FDCWD, fd_path(pub->fd).text, AT_FDCWD, pub->target, AT_SYMLINK_FOLLOW) != 0) err = errno;
        interrupt_unblock();
        if (err != 0) fail_naming(pub, err);
        int fd = pub->fd;
        pub->fd = -1;
        if (close(fd) != 0) {
            unlink(pub->target);
            fail_publish(pub, "cannot close");
        }
        return;
    }
    if (pub->temp == nullptr) err = link_as_temp(pub);
    if (err == 0) {
        int fd = pub->fd;
        pub->fd = -1;
        if (close(fd) != 0) {
            interrupt_unblock();
            fail_publish(pub, "cannot close");
        }
        if (pub->way == PUBLISH_LINK)
            err = rename_exclusive(pub->temp, pub->target);
        else if (rename(pub->temp, pub->target) != 0)
            err = errno;
        if (err == 0) {
            // Renamed: the temporary name is gone.
            interrupt_unguard();
            std::free(pub->temp);
            pub->temp = nullptr;
        }
    }
    interrupt_unblock();
    if (err != 0) fail_naming(pub, err);
}

// Copies the spool's `len` bytes to `fd` at `at` (-1: where the descriptor
// stands, appending if it appends). Returns 0 or -1.
int copy_spool(int spool, int fd, uint64_t len, int64_t at) {
    constexpr size_t PIECE = size_t{1} << 20;
    auto* buf = static_cast<unsigned char*>(xmalloc(PIECE));
    int rc = 0;
    for (uint64_t done = 0; done < len && rc == 0;) {
        ssize_t r = pread(spool, buf, static_cast<size_t>(std::min<uint64_t>(PIECE, len - done)),
                          static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            rc = -1;
            break;
        }
        rc = write_all(fd, buf, static_cast<uint64_t>(r), at < 0 ? -1 : at + static_cast<int64_t>(done));
        done += static_cast<uint64_t>(r);
    }
    std::free(buf);
    return rc;
}

// Writes the complete spooled bytes into the existing file: its mode
// narrowed first (never widened, its owner kept), room for every byte
// reserved before the first is written, so that a full disk or a size limit
// leaves the old file as it was; then written over from the start (or, for
// a descriptor, where it stands), cut to length, given the input's times,
// synced. The signals wait meanwhile, so an interrupt cannot stop the copy
// half way either.
void copy_in(Publication* pub) {
    struct stat st;
    if (fstat(pub->fd, &st) != 0) fail_publish(pub, "cannot write");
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
    if (at_start && pub->meta.known) {
        const mode_t narrowed = pub->old_mode & (pub->meta.mode | ~mode_t{0777});
        if (narrowed != pub->old_mode && fchmod(pub->target_fd, narrowed) != 0) fail_publish(pub, "cannot write");
    }
    // A size limit that the copy would pass is known before it starts.
    struct rlimit cap {};
    if (getrlimit(RLIMIT_FSIZE, &cap) == 0 && cap.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(at) + len > static_cast<uint64_t>(cap.rlim_cur))
        fail_publish(pub, "cannot write");
    if (len > 0) {
        // The blocks are reserved, the size kept (an appending descriptor
        // appends at the end): fallocate, not posix_fallocate, whose
        // stand-in for file systems without it writes zeros.
        int rc;
        do rc = fallocate(pub->target_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(len));
        while (rc != 0 && errno == EINTR);
        // A file system that cannot reserve room is written all the same.
        if (rc != 0 && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) fail_publish(pub, "cannot write");
    }
    interrupt_block();
    bool ok = copy_spool(pub->fd, pub->target_fd, len, at_start ? 0 : -1) == 0;
    if (ok && at_start) ok = ftruncate(pub->target_fd, static_cast<off_t>(len)) == 0;
    interrupt_unblock();
    if (!ok) fail_publish(pub, "cannot write");
    if (at_start && pub->meta.known && pub->meta.times) {
        const struct timespec times[2] = {pub->meta.atime, pub->meta.mtime};
        (void)futimens(pub->target_fd, times);
    }
    if (fsync_retrying(pub->target_fd) != 0 && errno != EINVAL && errno != EROFS) fail_publish(pub, "cannot write");
    int fd = pub->target_fd;
    pub->target_fd = -1;
    if (close(fd) != 0) fail_publish(pub, "cannot close");
    close(pub->fd);
    pub->fd = -1;
    drop_temp(pub);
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

// Whether `path` is where a file system is mounted (a bind-mounted file
// included): a rename over it cannot succeed. Known where statx tells
// mount ids; elsewhere taken to be no mount point.
bool is_mount_point(const char* path, const char* folder) {
    struct statx a {}, b {};
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &a) != 0 ||
        statx(AT_FDCWD, folder, 0, STATX_MNT_ID, &b) != 0)
        return false;
    if ((a.stx_mask & STATX_MNT_ID) == 0 || (b.stx_mask & STATX_MNT_ID) == 0) return false;
    return a.stx_mnt_id != b.stx_mnt_id;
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

void publish_open(const char* path, int force, const FileMeta* from, Publication* pub) {
    *pub = Publication{};
    pub->fd = -1;
    pub->target_fd = -1;
    pub->path = path;
    if (from != nullptr) pub->meta = *from;
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    if (!exists && errno != ENOENT) cannot_open(path, errno);
    if (exists && !force) fail_fatal("%s already exists (use -f to overwrite)", path);
    if (exists) {
        // One of this process's own descriptors: written where it stands.
        const int named = descriptor_named(path);
        const int flags = named >= 0 ? fcntl(named, F_GETFL) : -1;
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
            int fd = fcntl(named, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) cannot_open(path, errno);
            struct stat end;
            if (fstat(fd, &end) == 0 && S_ISREG(end.st_mode)) {
                pub->way = PUBLISH_DESCRIPTOR;
                pub->target_fd = fd;
                return open_spool(pub, nullptr);
            }
            pub->way = PUBLISH_DIRECT;
            pub->fd = fd;
            return;
        }
    }
    if (!names_a_file(path)) return open_direct(path, force, pub);
    if (exists && S_ISLNK(st.st_mode)) {
        // The kernel follows the link, by the system's rules for links
        // (fs.protected_symlinks among them), and the bytes go through
        // what it opened.
        int fd = open_retrying(path, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
        if (fd < 0) cannot_open(path, errno);
        struct stat end;
        if (fstat(fd, &end) != 0) cannot_open(path, errno);
        if (!S_ISREG(end.st_mode)) {
            pub->way = PUBLISH_DIRECT;
            pub->fd = fd;
            return;
        }
        pub->folder = folder_of(path);
        return open_copy_in(pub, fd, end, true);
    }
    if (exists && !S_ISREG(st.st_mode)) return open_direct(path, force, pub);
    pub->way = PUBLISH_LINK;
    pub->target = copy_of(path, std::strlen(path));
    pub->folder = folder_of(pub->target);
    // An inherited mode is set at the end; until then only the owner may look.
    const mode_t create = pub->meta.known ? 0600 : 0666;
    if (exists) {
        if (!pub->meta.known) {
            // Nothing to inherit: the replacement keeps the old file's mode and owner.
            pub->meta = file_meta(st);
            pub->meta.times = false;
        }
        // -f replaces only a file that could be written, as it always did.
        int fd = open_retrying(path, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
        if (fd < 0) cannot_open(path, errno);
        // A name that cannot be renamed over keeps its file, written into
        // at the end.
        if (is_mount_point(path, pub->folder) || !may_rename_over(pub->folder, st))
            return open_copy_in(pub, fd, st, true);
        pub->way = PUBLISH_REPLACE;
        int err = open_bytes_file(pub, pub->folder, create);
        if (err == 0) {
            close(fd);
            return;
        }
        // A folder that takes no new file may still hold a file that can
        // be written: -f then writes into it, as it always did.
        if (err == EACCES || err == EPERM || err == EROFS) return open_copy_in(pub, fd, st, false);
        close(fd);
        release(pub);
        cannot_open(path, err);
    }
    int err = open_bytes_file(pub, pub->folder, create);
    if (err == 0) return;
    release(pub);
    cannot_open(path, err);
}

void publish_finish(Publication* pub) {
    if (pub->way == PUBLISH_DIRECT) {
        struct stat st;
        // A regular file written in place reaches the disk before success too.
        if (fstat(pub->fd, &st) == 0 && S_ISREG(st.st_mode) && fsync_retrying(pub->fd) != 0)
            fail_publish(pub, "cannot write");
        int fd = pub->fd;
        pub->fd = -1;
        if (close(fd) != 0) {
            if (pub->created) {
                unlink(pub->path);
                interrupt_unguard();
            }
            fail_fatal("cannot close %s", pub->path);
        }
        if (pub->created) interrupt_unguard();
        return;
    }
    if (pub->way == PUBLISH_COPY_IN || pub->way == PUBLISH_DESCRIPTOR) {
        copy_in(pub); // no new name, so the folder is as it was
    } else {
        apply_meta(pub->fd, pub->meta);
        if (fsync_retrying(pub->fd) != 0) fail_publish(pub, "cannot write");
        name_file(pub);
        sync_folder(pub);
    }
    release(pub);
}

void publish_abandon(Publication* pub) {
    if (pub->way == PUBLISH_DIRECT && pub->created) {
        unlink(pub->path);
        interrupt_unguard();
    }
    if (pub->fd >= 0) close(pub->fd);
    if (pub->target_fd >= 0) close(pub->target_fd);
    pub->fd = pub->target_fd = -1;
    drop_temp(pub);
    release(pub);
}
