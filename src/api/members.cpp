// narvo_list_members of narvo.h: the members of a file read through the
// caller's callback, walked from its end (container/members.h). Bytes that
// are not a sequence of members are refused as one container's decoding
// refuses them.
#include <cstddef>
#include <cstdint>

#include "api/errors.h"
#include "container/container.h"
#include "container/members.h"
#include "container/xz.h"
#include "core/growarray.h"
#include "narvo.h"

namespace {

struct ListReader {
    narvo_read_at read;
    void* ctx;
};

int list_read(void* ctx, uint64_t offset, unsigned char* buf, size_t len) {
    const auto* r = static_cast<const ListReader*>(ctx);
    return r->read(r->ctx, offset, buf, len) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int narvo_list_members(narvo_read_at read, void* ctx, uint64_t file_size, narvo_member* members, size_t cap,
                       size_t* count, narvo_error* err) {
    if (read == nullptr || count == nullptr || (members == nullptr && cap != 0))
        return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *count = 0;
    ListReader r{read, ctx};
    const XzReadAt at{list_read, &r};
    GrowArray<MemberSpan> found{16};
    const int rc = container_members(at, file_size, UINT64_MAX, &found);
    if (rc == MEMBERS_READ) return api_fail(err, NARVO_ERROR_READ, "%s", MSG_READ);
    if (rc == MEMBERS_NO_MEMORY) return api_no_memory(err);
    if (rc != MEMBERS_OK) {
        // Not a sequence of members: what one container's decoding says.
        unsigned char head[NARVO_HEADER_SIZE];
        ContainerHeader h{};
        if (file_size < NARVO_HEADER_SIZE) return api_fail(err, NARVO_ERROR_HEADER, "%s", MSG_NOT_CONTAINER);
        if (list_read(&r, 0, head, sizeof head) != 0) return api_fail(err, NARVO_ERROR_READ, "%s", MSG_READ);
        if (parse_container_header(head, sizeof head, &h) != 0)
            return api_fail(err, NARVO_ERROR_HEADER, "%s", MSG_NOT_CONTAINER);
        return api_fail(err, NARVO_ERROR_CORRUPT, "%s", MSG_XZ_CORRUPT);
    }
    for (uint64_t i = 0; i < found.size && i < cap; ++i) {
        const MemberSpan& m = found.data[i];
        members[i] = narvo_member{m.offset, m.length, m.header.original_size};
    }
    *count = static_cast<size_t>(found.size);
    return api_succeed(err);
}

} // extern "C"
