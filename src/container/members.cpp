// Finding the members of a file from its end, and the rule that cuts a
// table into members.
#include "container/members.h"

#include <algorithm>
#include <cstring>


namespace {

// Each round moves `end` down to the header it has just accepted, so it shrinks every time and the
// loop stops only at exactly 0. On failure the spans found so far stay in `out`, which
// container_members clears.
int walk(const XzReadAt& read, uint64_t file_len, uint64_t memlimit, GrowArray<MemberSpan>* out) {
    uint64_t end = file_len;
    while (end > 0) {
        XzStreamSizes s{};
        const int rc = xz_stream_sizes(read, end, memlimit, &s);
        if (rc == XZ_INDEX_READ) return MEMBERS_READ;
        if (rc == XZ_INDEX_NO_MEMORY) return MEMBERS_NO_MEMORY;
        // A start below the header size would also make the subtraction that follows wrap around.
        if (rc != XZ_INDEX_OK || s.start < CONTAINER_HEADER_SIZE) return MEMBERS_NOT_MEMBERS;
        const uint64_t at = s.start - CONTAINER_HEADER_SIZE;
        unsigned char bytes[CONTAINER_HEADER_SIZE];
        if (read.fn(read.ctx, at, bytes, sizeof bytes) != 0) return MEMBERS_READ;
        ContainerHeader h{};
        if (parse_container_header(bytes, sizeof bytes, &h) != 0 || h.transposed_size != s.uncompressed)
            return MEMBERS_NOT_MEMBERS;
        if (!out->reserve(out->size + 1)) return MEMBERS_NO_MEMORY;
        out->data[out->size++] = MemberSpan{at, end - at, h};
        end = at;
    }
    // Reached empty only when file_len is 0; returning here also keeps `size - 1` below from
    // wrapping.
    if (out->size == 0) return MEMBERS_NOT_MEMBERS;
    // Found last first: put them in file order.
    for (uint64_t i = 0, j = out->size - 1; i < j; ++i, --j) {
        const MemberSpan t = out->data[i];
        out->data[i] = out->data[j];
        out->data[j] = t;
    }
    return MEMBERS_OK;
}

} // namespace

int container_members(const XzReadAt& read, uint64_t file_len, uint64_t memlimit, GrowArray<MemberSpan>* out) {
    const int rc = walk(read, file_len, memlimit, out);
    if (rc != MEMBERS_OK) out->size = 0;
    return rc;
}

int container_members_in(const unsigned char* data, uint64_t len, uint64_t memlimit, GrowArray<MemberSpan>* out) {
    XzMemory src{data, len};
    return container_members(XzReadAt{xz_read_memory, &src}, len, memlimit, out);
}

int members_in_flight(const MemberSpan* spans, uint64_t n, uint64_t memlimit, bool containers_read) {
    if (n < 2) return 1;
    uint64_t text = 0, container = 0;
    for (uint64_t i = 0; i < n; ++i) {
        text = std::max(text, spans[i].header.transposed_size);
        container = std::max(container, spans[i].length);
    }
    // Compared by division first: the sizes are a header's claims.
    const uint64_t half = memlimit / 2;
    const uint64_t each = containers_read ? container : 0;
    // With a largest text of 256 MiB this is 512 / 256 + 1 = 3; with 64 MiB it is 9, which the
    // next line caps at 4.
    const uint64_t ahead = text == 0 ? n : MEMBERS_LOOK_AHEAD / text + 1;
    const uint64_t most = std::min<uint64_t>({n, MEMBERS_IN_FLIGHT_MAX, ahead});
    for (uint64_t depth = most; depth >= 2; --depth) {
        // Tests depth * (text + each) <= half without a product that could overflow; the first
        // test keeps the subtraction from wrapping. With half 1024 MiB, text 256 and each 100,
        // depth 3 leaves 341 - 256 = 85 and fails, while depth 2 leaves 256 and is returned.
        if (text > half / depth || each > half / depth - text) continue;
        return static_cast<int>(depth);
    }
    return 1;
}

uint64_t member_cut(const unsigned char* data, uint64_t len, uint64_t scanned, uint64_t member_size) {
    // The LF that ends the piece lies at member_size - 1 or later.
    uint64_t from = member_size - 1;
    // Resumes after the bytes already searched, but never before the earliest allowed cut: with
    // member_size 4, "ab\ncd\n" skips the LF at index 2 and gives 6.
    if (scanned > from) from = scanned;
    if (from >= len) return 0;
    const void* lf = std::memchr(data + from, '\n', static_cast<size_t>(len - from));
    if (lf == nullptr) return 0;
    return static_cast<uint64_t>(static_cast<const unsigned char*>(lf) - data) + 1;
}
