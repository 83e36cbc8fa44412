/*
 * Decides whether pieces of a table, in memory or in a file's containers, can be read as one
 * table. Only a member's head matters: its row count, its line ending and whether its last row is
 * ended, read from a text or from the first decoded bytes of a stream. member_join_next folds the
 * heads, in file order, into a MemberJoin, and the file checks find the members, pass their heads
 * through it and stop at the first failure. Once a member leaves its last row open, no other may
 * follow, not even an empty one.
 */
#include "container/member_join.h"

#include <lzma.h>

#include "colt1/colt1.h"
#include "container/container.h"
#include "container/xz.h"
#include "core/memory.h"

#include <cstring>

namespace {

// Longer than any header line the decoder reads (at most 127 bytes and
// its LF).
constexpr size_t HEAD_MAX = 160;

} // namespace

bool member_head_of(const unsigned char* colt, uint64_t len, MemberHead* out) {
    ColtHeader h{};
    uint64_t end = 0;
    bool canonical = false;
    const char* message = nullptr;
    if (colt1_read_header(colt, len < HEAD_MAX ? len : HEAD_MAX, &h, &end, &canonical, &message) != 0) return false;
    *out = MemberHead{h.rows, h.crlf, h.final_newline};
    // Whether the line was canonical plays no part in the result.
    return true;
}

int member_head_at(const XzReadAt& read, const MemberSpan& m, uint64_t memlimit, MemberHead* out) {
    lzma_stream xz = LZMA_STREAM_INIT;
    XzSettings one{0, 1, XzProgress{nullptr, nullptr}};
    one.memlimit = memlimit;
    if (xz_stream_decoder(&xz, one) != XZ_OK) return MEMBER_JOIN_NO_MEMORY;
    unsigned char text[HEAD_MAX];
    unsigned char in[4096];
    xz.next_out = text;
    xz.avail_out = sizeof text;
    // The stream starts behind the container's header, and `end` keeps reads inside this member:
    // at offset 1000 with length 500, none goes past 1500.
    uint64_t at = m.offset + CONTAINER_HEADER_SIZE;
    const uint64_t end = m.offset + m.length;
    // Stands for the two plain breaks below: input that runs out before the header line is whole,
    // and a decoder error.
    int rc = MEMBER_JOIN_CORRUPT;
    for (;;) {
        const size_t got = sizeof text - xz.avail_out;
        // Tested before more input is asked for, so that a line already decoded needs no further
        // read. A full buffer without an LF is left to the parser to judge.
        if (std::memchr(text, '\n', got) != nullptr || xz.avail_out == 0) {
            rc = member_head_of(text, got, out) ? MEMBER_JOIN_OK : MEMBER_JOIN_CORRUPT;
            break;
        }
        if (xz.avail_in == 0) {
            if (at >= end) break;
            const size_t n = end - at < sizeof in ? static_cast<size_t>(end - at) : sizeof in;
            if (read.fn(read.ctx, at, in, n) != 0) {
                rc = MEMBER_JOIN_READ;
                break;
            }
            at += n;
            xz.next_in = in;
            xz.avail_in = n;
        }
        const lzma_ret r = lzma_code(&xz, LZMA_RUN);
        if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR) {
            rc = MEMBER_JOIN_NO_MEMORY;
            break;
        }
        // A short text may end in the same call that produced its LF, so the line is parsed here
        // too.
        if (r == LZMA_STREAM_END) {
            const size_t all = sizeof text - xz.avail_out;
            rc = member_head_of(text, all, out) ? MEMBER_JOIN_OK : MEMBER_JOIN_CORRUPT;
            break;
        }
        if (r != LZMA_OK) break;
    }
    lzma_end(&xz);
    return rc;
}

int member_join_next(MemberJoin* j, const MemberHead& head) {
    if (j->unended) return MEMBER_JOIN_UNENDED;
    // The last row has no line end unless final_newline says so.
    const uint64_t ended = head.final_newline != 0 ? head.rows : (head.rows > 0 ? head.rows - 1 : 0);
    // Only ended rows show an ending. Three rows without a final line end give `ended` 2, so
    // `crlf` is compared; a single such row gives 0 and may follow members of either ending.
    if (ended > 0 && j->ending >= 0 && head.crlf != j->ending) return MEMBER_JOIN_MIXED;
    if (ended > 0) j->ending = head.crlf;
    j->unended = head.rows > 0 && head.final_newline == 0;
    ++j->seen;
    return MEMBER_JOIN_OK;
}

int member_join_file(const XzReadAt& read, const MemberSpan* spans, uint64_t n, uint64_t memlimit, bool more,
                     int* ending) {
    MemberJoin j{-1, false, 0};
    for (uint64_t i = 0; i < n; ++i) {
        MemberHead head{};
        // An empty piece has nothing to say (its text need not be decoded).
        if (spans[i].header.original_size == 0) {
            // No rows and nothing left open: `ending` and `unended` stay as they were.
            head = MemberHead{0, 0, 1};
        } else if (const int rc = member_head_at(read, spans[i], memlimit, &head); rc != MEMBER_JOIN_OK) {
            return rc;
        }
        if (const int rc = member_join_next(&j, head); rc != MEMBER_JOIN_OK) return rc;
    }
    // Reached only when every member has joined; on an earlier return *ending is not written here.
    if (ending != nullptr) *ending = j.ending;
    // An open last row is fine at the end of a table, and becomes an error only when more is to
    // follow.
    return more && j.unended ? MEMBER_JOIN_UNENDED : MEMBER_JOIN_OK;
}

int member_join_whole(const XzReadAt& read, uint64_t len, uint64_t memlimit, bool more, int* ending) {
    if (ending != nullptr) *ending = -1;
    // Without `more`, an empty file goes on to the walk, and if that refuses it, the length test
    // below gives MEMBER_JOIN_HEADER.
    if (len == 0 && more) return MEMBER_JOIN_OK;
    GrowArray<MemberSpan> found{16};
    const int rc = container_members(read, len, memlimit, &found);
    if (rc == MEMBERS_READ) return MEMBER_JOIN_READ;
    if (rc == MEMBERS_NO_MEMORY) return MEMBER_JOIN_NO_MEMORY;
    // The failed walk does not settle which message fits, so the file's start decides: too short
    // or unparsable means it is no container, while a good header means the damage lies elsewhere.
    if (rc != MEMBERS_OK) {
        unsigned char head[CONTAINER_HEADER_SIZE];
        ContainerHeader h{};
        if (len < CONTAINER_HEADER_SIZE) return MEMBER_JOIN_HEADER;
        if (read.fn(read.ctx, 0, head, sizeof head) != 0) return MEMBER_JOIN_READ;
        return parse_container_header(head, sizeof head, &h) != 0 ? MEMBER_JOIN_HEADER : MEMBER_JOIN_CORRUPT;
    }
    return member_join_file(read, found.data, found.size, memlimit, more, ending);
}

const char* member_join_text(int status) {
    switch (status) {
    case MEMBER_JOIN_MIXED:
        return MSG_MIXED_ENDINGS;
    case MEMBER_JOIN_UNENDED: return "a member ends inside a row: its last row has no line end, and more rows follow";
    case MEMBER_JOIN_CORRUPT: return MSG_XZ_CORRUPT;
    case MEMBER_JOIN_NO_MEMORY: return MSG_NO_MEMORY;
    case MEMBER_JOIN_READ: return "cannot read";
    case MEMBER_JOIN_HEADER: return MSG_NOT_CONTAINER;
    default: return "no error";
    }
}
