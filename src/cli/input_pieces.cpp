#include "cli/input_pieces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/fatal.h"
#include "container/members.h"
#include "core/memory.h"

namespace {

// read() moves at most about 2 GiB per call on Linux; the pieces are read
// in steps of this size past the member size while the cut is looked for.
constexpr uint64_t IO_CHUNK = uint64_t{1} << 30;
constexpr uint64_t CUT_STEP = uint64_t{1} << 20;
constexpr uint64_t SHRINK_MIN = uint64_t{64} << 20;
// The most a piece is read to: one byte past the largest table of a member.
constexpr uint64_t READ_MOST = MAX_INPUT_SIZE + 1;

// Makes the buffer hold `cap` bytes.
void grow(InputReader* r, uint64_t cap) {
    if (cap <= r->cap) return;
    if (cap > SIZE_MAX) fail_fatal("out of memory");
    void* p = realloc_large(r->buf, static_cast<size_t>(cap));
    if (p == nullptr) fail_fatal("out of memory");
    r->buf = static_cast<unsigned char*>(p);
    r->cap = cap;
}

} // namespace

InputReader input_reader_open(const char* path) {
    InputReader r{path, -1, false, 0, FileMeta{}, false, nullptr, 0, 0};
    struct stat st;
    r.fd = input_open(path, &st);
    r.meta = file_meta(st);
    r.regular = S_ISREG(st.st_mode);
    if (r.regular) r.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return r;
}

void input_reader_fill(InputReader* r, uint64_t want) {
    while (!r->at_end && r->len < want) {
        // The buffer grows by half as it fills, so that the small steps
        // taken past the member size while the cut is looked for copy it a
        // few times in all, not once a step; its room past what is read is
        // never touched, so it costs address space only.
        if (r->len == r->cap) {
            uint64_t next = r->cap < CUT_STEP ? CUT_STEP : r->cap + r->cap / 2;
            const uint64_t most = want > READ_MOST ? want : READ_MOST;
            if (next > most) next = most;
            grow(r, next);
        }
        const uint64_t end = r->cap < want ? r->cap : want;
        const uint64_t room = end - r->len < IO_CHUNK ? end - r->len : IO_CHUNK;
        const ssize_t got = read(r->fd, r->buf + r->len, static_cast<size_t>(room));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_fatal("cannot read %s", r->path);
        if (got == 0) r->at_end = true;
        r->len += static_cast<uint64_t>(got);
    }
}

unsigned char* input_reader_take(InputReader* r, uint64_t n) {
    const uint64_t rest = r->len - n;
    if (rest >= SHRINK_MIN && n > 0) {
        // A long rest (the first 2 GiB of a pipe, member after member) stays
        // where it is read: the piece is copied out, the rest moved to the
        // front, and the pages it leaves handed back, so that the bytes read
        // are never held twice.
        auto* piece = static_cast<unsigned char*>(alloc_large(static_cast<size_t>(n)));
        if (piece == nullptr) fail_fatal("out of memory");
        std::memcpy(piece, r->buf, static_cast<size_t>(n));
        std::memmove(r->buf, r->buf + n, static_cast<size_t>(rest));
        release_pages(r->buf + rest, static_cast<size_t>(n));
        r->len = rest;
        return piece;
    }
    unsigned char* piece = r->buf;
    r->buf = nullptr;
    r->len = 0;
    r->cap = 0;
    if (rest > 0) {
        grow(r, rest);
        std::memcpy(r->buf, piece + n, static_cast<size_t>(rest));
        r->len = rest;
    }
    if (piece == nullptr) piece = static_cast<unsigned char*>(xmalloc(1));
    return piece;
}

unsigned char* input_reader_piece(InputReader* r, uint64_t member_size, uint64_t* n) {
    uint64_t scanned = 0;
    uint64_t cut = 0;
    for (;;) {
        cut = member_cut(r->buf, r->len, scanned, member_size);
        if (cut != 0) break;
        if (r->len > MAX_INPUT_SIZE) fail_fatal("%s: bad size", r->path);
        if (r->at_end) {
            cut = r->len;
            break;
        }
        scanned = r->len;
        const uint64_t want = r->len < member_size ? member_size : r->len + CUT_STEP;
        // No piece is read much past the size that is refused.
        input_reader_fill(r, want < MAX_INPUT_SIZE + 1 ? want : MAX_INPUT_SIZE + 1);
    }
    if (cut > MAX_INPUT_SIZE) fail_fatal("%s: bad size", r->path);
    *n = cut;
    return input_reader_take(r, cut);
}

InputBytes input_reader_whole(InputReader* r) {
    input_reader_fill(r, MAX_INPUT_SIZE + 1);
    if (r->len > MAX_INPUT_SIZE) fail_fatal("%s: bad size", r->path);
    const uint64_t len = r->len;
    const FileMeta meta = r->meta;
    unsigned char* data = input_reader_take(r, len);
    input_reader_close(r);
    return InputBytes{data, len, false, meta};
}

int input_read_at(void* ctx, uint64_t offset, unsigned char* buf, size_t len) {
    const auto* r = static_cast<const InputReader*>(ctx);
    size_t done = 0;
    while (done < len) {
        const size_t want = len - done < IO_CHUNK ? len - done : static_cast<size_t>(IO_CHUNK);
        const ssize_t got = pread(r->fd, buf + done, want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        done += static_cast<size_t>(got);
    }
    return 0;
}

void input_reader_close(InputReader* r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
    std::free(r->buf);
    r->buf = nullptr;
    r->len = 0;
    r->cap = 0;
}
