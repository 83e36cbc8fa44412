// Names, descriptors and modes for publishing: see file/publish_paths.h.
#include "file/publish_paths.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace publishing {

char* copy_of(const char* s, size_t n) {
    auto* p = static_cast<char*>(std::malloc(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

char* folder_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return copy_of(".", 1);
    // In "/out" the only slash is the first character, so the general case below would copy zero
    // bytes and give an empty folder name.
    if (slash == path) return copy_of("/", 1);
    return copy_of(path, static_cast<size_t>(slash - path));
}

const char* base_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool names_a_file(const char* path) {
    const char* base = base_of(path);
    return *base != '\0' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0;
}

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
        // The bound is tested before the multiplication, so fd ends at 10000009 at most and cannot
        // overflow an int. One character that is not a digit, as in "/dev/fd/1x", refuses the
        // whole path.
        if (*p < '0' || *p > '9' || fd > 1000000) return -1;
        fd = fd * 10 + (*p - '0');
    }
    return fd;
}

char* temp_name() {
    static std::atomic<uint64_t> counter{0};
    uint64_t z = 0;
    // GRND_NONBLOCK makes the call fail rather than wait while the kernel's random pool is not
    // ready; the clock and the process id then serve as seed.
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
        // A small z runs out of digits before twelve letters are drawn, and the rest would all be
        // 'a'; it is refilled from the mixed value.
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
    // No retry after EINTR here: Linux has already released the number, and another thread may
    // have been given it since.
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

FdPath fd_path(int fd) {
    FdPath p;
    // The prefix takes 14 bytes, an int at most 11 and the terminator one, so 26 of the 32 are
    // enough.
    std::snprintf(p.text, sizeof p.text, "/proc/self/fd/%d", fd);
    return p;
}

// Inode numbers are unique only within one file system, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

mode_t current_umask() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            // The leading newline ties the match to the start of a line, and 7 is the length of
            // the searched text. The value is octal: "0022" gives 022.
            if (const char* at = std::strstr(buf, "\nUmask:")) return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8));
        }
    }
    // umask can only be read by setting it, so until the second call files made by other threads
    // get 022.
    const mode_t m = umask(022);
    umask(m);
    return m;
}

int open_folder(const char* path, bool* readable) {
    int fd = openat_retrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    *readable = fd >= 0;
    // O_PATH needs no read permission on the folder, but fsync refuses such a descriptor, so
    // *readable stays false.
    if (fd < 0 && errno == EACCES) fd = openat_retrying(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    return fd;
}

mode_t group_as_others(mode_t perm) {
    const mode_t others = perm & 07;
    // Group bits survive only where others have them too: 0664 becomes 0644, and 0640 becomes
    // 0600. Bits above 0777 are dropped.
    return (perm & 0707) | ((((perm >> 3) & 07) & others) << 3);
}

} // namespace publishing
