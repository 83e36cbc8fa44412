/*
 * Turns short reads and writes into whole transfers. write_all keeps offering what remains until
 * the count is reached, and copy_range passes it one buffer at a time, so both share the same
 * handling of partial and interrupted writes. A failure can leave earlier bytes written; neither
 * function undoes them.
 */
#include "file/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

// write() and pwrite() move at most about 2 GiB per call on Linux.
constexpr size_t IO_CHUNK = size_t{1} << 30;

} // namespace

int write_all(int fd, const void* data, uint64_t len, int64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t done = 0;
    while (done < len) {
        const uint64_t rest = len - done;
        const size_t want = rest < IO_CHUNK ? static_cast<size_t>(rest) : IO_CHUNK;
        const ssize_t w = offset >= 0 ? pwrite(fd, p + done, want, static_cast<off_t>(offset) + static_cast<off_t>(done))
                                      : write(fd, p + done, want);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        // A call that takes nothing sets no errno and could keep this loop spinning, so it ends as
        // EIO.
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<uint64_t>(w);
    }
    return 0;
}

int copy_range(int from, uint64_t from_at, int to, int64_t to_at, uint64_t len) {
    constexpr size_t PIECE = size_t{1} << 20;
    auto* buf = static_cast<unsigned char*>(std::malloc(PIECE));
    if (buf == nullptr) return ENOMEM;
    int e = 0;
    for (uint64_t done = 0; done < len;) {
        const size_t want = len - done < PIECE ? static_cast<size_t>(len - done) : PIECE;
        const ssize_t r = pread(from, buf, want, static_cast<off_t>(from_at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            e = r == 0 ? EIO : errno;
            break;
        }
        // A negative to_at is passed on as -1, since adding done would make it a real offset from
        // the second piece on.
        if (write_all(to, buf, static_cast<uint64_t>(r), to_at < 0 ? -1 : to_at + static_cast<int64_t>(done)) != 0) {
            e = errno != 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint64_t>(r);
    }
    std::free(buf);
    return e;
}
