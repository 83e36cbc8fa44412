// The one-shot calls of narvo.h that read containers in memory:
// narvo_decompress and narvo_decompress_into (one container, or a file of
// members joined into one table), narvo_decompressed_size, narvo_read_info
// and narvo_colt1_decode (the text alone). Each reports a failure with a
// code of narvo.h and the message the program prints for the same
// container (container_status_text); the memory limit of a context is held
// against what a call works out it needs before each large allocation.
#include "api/decompress.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/buffers.h"
#include "api/errors.h"
#include "container/container.h"
#include "container/members.h"
#include "container/xz.h"
#include "core/growarray.h"
#include "core/memory.h"
#include "core/sink.h"

namespace {

// The window through which a rebuild reaches a caller's buffer that has no
// room to spare past the CSV's end (small enough to stay in a core's cache).
constexpr uint64_t COPY_WINDOW = uint64_t{256} << 10;

// A sink's flush that appends each piece to a caller's buffer.
struct CopyOut {
    unsigned char* dst;
    uint64_t at;
};

int copy_piece(void* ctx, const unsigned char* data, uint64_t n) {
    auto* c = static_cast<CopyOut*>(ctx);
    std::memcpy(c->dst + c->at, data, static_cast<size_t>(n));
    c->at += n;
    return 0;
}

// The CSV of a validated plan into `d`: `memlimit` is what is left beside
// the text and the plan's tables (a buffer of the library's counts
// against it, the caller's does not).
int rebuild_to(Colt1Plan* plan, int threads, uint64_t memlimit, const Destination& d, narvo_error* err) {
    const uint64_t n = plan->csv_len;
    if (d.out != nullptr) {
        if (n + 2 > memlimit) return api_no_memory(err);
        ByteBuffer csv{};
        if (colt1_rebuild_buffer(plan, &csv, threads) != 0) {
            std::free(csv.data); // reserved before the rebuild failed
            return api_no_memory(err);
        }
        api_hand_over(&csv, d.out);
        return api_succeed(err);
    }
    if (n > d.cap) return api_buffer_too_small(err);
    // The rebuild keeps two bytes of room past the end: a buffer with that
    // room takes the CSV straight away, any other through a small window.
    if (d.cap - n >= 2) {
        ByteSink sink{d.dst, d.cap, nullptr, nullptr};
        if (colt1_rebuild_threaded(plan, &sink, threads) != 0) return api_no_memory(err);
    } else {
        CopyOut copy{d.dst, 0};
        auto* window = static_cast<unsigned char*>(alloc_large(COPY_WINDOW));
        if (window == nullptr) return api_no_memory(err);
        ByteSink sink{window, COPY_WINDOW, copy_piece, &copy};
        const int rc = colt1_rebuild_threaded(plan, &sink, threads);
        std::free(window);
        if (rc != 0) return api_no_memory(err);
    }
    *d.written = static_cast<size_t>(n);
    return api_succeed(err);
}

// ---- the whole-buffer calls on a file of members ----
//
// Bytes whose walk from the end (container/members.h) finds two or more
// members are a file of members, as d reads them: each member is decoded
// and checked as one container, in file order, and the tables are joined;
// the first member that fails gives its code and message. Any other bytes
// are one container, whose refusal is then the one container's.

// The members of `len` bytes in memory: true with *members filled when
// they are two or more, false when they are one container (or the walk
// fails). NARVO_ERROR_MEMORY in *rc when the list cannot be had.
bool find_members(const unsigned char* data, size_t len, GrowArray<MemberSpan>* members, int* rc,
                  narvo_error* err) {
    *rc = NARVO_OK;
    const int walk = container_members_in(data, len, UINT64_MAX, members);
    if (walk == MEMBERS_NO_MEMORY) *rc = api_no_memory(err);
    return walk == MEMBERS_OK && members->size >= 2;
}

// The sum of the members' tables in *total; false when a uint64_t cannot
// hold it.
bool members_total(const GrowArray<MemberSpan>& members, uint64_t* total) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < members.size; ++i) {
        const uint64_t n = members.data[i].header.original_size;
        if (n > UINT64_MAX - sum) return false;
        sum += n;
    }
    *total = sum;
    return true;
}

// Room for `need` bytes in the joined table `*buf` of `*cap` bytes, which
// will hold `total` (and the rebuild's 2 bytes of slack) once every member
// is in: doubling without a limit, exactly what is needed under one, so
// that the limit counts no more than the table held.
bool table_room(unsigned char** buf, uint64_t* cap, uint64_t need, uint64_t total, bool limited) {
    if (need <= *cap) return true;
    uint64_t c = need;
    if (!limited && *cap <= (UINT64_MAX - 2) / 2) c = std::max(need, std::min(*cap * 2, total + 2));
    if (c > SIZE_MAX) return false;
    void* p = realloc_large(*buf, static_cast<size_t>(c));
    if (p == nullptr) return false;
    *buf = static_cast<unsigned char*>(p);
    *cap = c;
    return true;
}

// The members `members` of the `data` bytes decompressed into `d`, one
// after another, each rebuilt straight into its place in the joined
// table: the caller's buffer, which must hold the sum of the members'
// tables before anything is decoded, or a buffer of the library's that
// grows as the members come, held against the memory limit beside each
// member's work.
int decompress_members(const narvo_dctx& c, const unsigned char* data, const GrowArray<MemberSpan>& members,
                       const Destination& d, narvo_error* err) {
    uint64_t total = 0;
    if (!members_total(members, &total) || total > SIZE_MAX) return api_no_memory(err);
    if (d.out == nullptr && total > d.cap) return api_buffer_too_small(err);
    const uint64_t limit = api_limit_of(c.memlimit);
    unsigned char* table = nullptr; // the library's, when d.out
    uint64_t room = 0, at = 0;
    int rc = NARVO_OK;
    for (uint64_t i = 0; i < members.size && rc == NARVO_OK; ++i) {
        const MemberSpan& m = members.data[i];
        narvo_dctx one = c;
        if (d.out != nullptr && c.memlimit != 0) one.memlimit = std::max<uint64_t>(api_less(limit, room), 1);
        unsigned char* colt = nullptr;
        Colt1Plan plan;
        int threads = 1;
        rc = api_unpack_checked(one, data + m.offset, static_cast<size_t>(m.length), d.out != nullptr, &colt, &plan,
                                                            &threads, err);
        if (rc != NARVO_OK) break;
        const uint64_t n = plan.csv_len;
        size_t written = 0;
        if (d.out != nullptr) {
            if (!table_room(&table, &room, at + n + 2, total, limit != UINT64_MAX)) {
                rc = api_no_memory(err);
            } else {
                const Destination here{nullptr, table + at, static_cast<size_t>(room - at), &written};
                rc = rebuild_to(&plan, threads, UINT64_MAX, here, err);
            }
        } else {
            const Destination here{nullptr, d.dst + at, d.cap - static_cast<size_t>(at), &written};
            rc = rebuild_to(&plan, threads, UINT64_MAX, here, err);
        }
        std::free(colt);
        at += n;
    }
    if (rc != NARVO_OK) {
        std::free(table);
        if (d.written != nullptr) *d.written = 0;
        return rc;
    }
    if (d.out != nullptr) {
        api_hand_over(table, static_cast<size_t>(at), static_cast<size_t>(room), d.out);
    } else {
        *d.written = static_cast<size_t>(at);
    }
    return api_succeed(err);
}

int decompress_to(narvo_dctx* ctx, const void* container, size_t len, const Destination& d, narvo_error* err) {
    if (const int rc = api_check_destination(d, err); rc != NARVO_OK) return rc;
    const narvo_dctx c = ctx != nullptr ? *ctx : narvo_dctx{};
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    GrowArray<MemberSpan> members{16};
    int found = NARVO_OK;
    if (find_members(data, len, &members, &found, err)) return decompress_members(c, data, members, d, err);
    if (found != NARVO_OK) return found;
    ContainerHeader h{};
    // A caller's buffer too small for the CSV the header announces is
    // refused before anything is decoded.
    if (d.out == nullptr && parse_container_header(data, len, &h) == 0 && h.original_size > d.cap)
        return api_buffer_too_small(err);
    unsigned char* colt = nullptr;
    Colt1Plan plan;
    int threads = 1;
    int rc = api_unpack_checked(c, data, len, d.out != nullptr, &colt, &plan, &threads, err);
    if (rc == NARVO_OK) rc = rebuild_to(&plan, threads, UINT64_MAX, d, err);
    std::free(colt);
    return rc;
}

} // namespace

int api_unpack_checked(const narvo_dctx& c, const unsigned char* data, size_t len, bool csv_in_memory,
                       unsigned char** colt, Colt1Plan* plan, int* rebuild_threads, narvo_error* err) {
    const StageThreads stages = api_plan_threads(c.threads, 0, c.memlimit);
    XzSettings xz{0, stages.decoder, XzProgress{nullptr, nullptr}};
    xz.decoder_memory = stages.decoder_memory;
    xz.memlimit = api_limit_of(c.memlimit);
    *rebuild_threads = stages.rebuild;

    Room text;
    UnpackResult r;
    const int status = member_unpack(data, len, xz, stages.rebuild, csv_in_memory, &text, plan, &r);
    *rebuild_threads = r.rebuild_threads;
    if (status == DECODE_OK) {
        *colt = text.data;
        return NARVO_OK;
    }
    std::free(text.data);
    *colt = nullptr;
    char message[CONTAINER_STATUS_TEXT_MAX];
    container_status_text(status, r.header, r.decoded, plan->csv_len, r.message, message, sizeof message);
    return api_fail(err, api_decode_code(status), "%s", message);
}

extern "C" {

int narvo_decompress(narvo_dctx* ctx, const void* container, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    return decompress_to(ctx, container, len, Destination{out, nullptr, 0, nullptr}, err);
}

int narvo_decompress_into(narvo_dctx* ctx, const void* container, size_t len, void* dst, size_t cap,
                          size_t* written, narvo_error* err) {
    return decompress_to(ctx, container, len, Destination{nullptr, static_cast<unsigned char*>(dst), cap, written},
                         err);
}

int narvo_decompressed_size(const void* container, size_t len, uint64_t* size, narvo_error* err) {
    if (size == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *size = 0;
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    GrowArray<MemberSpan> members{16};
    int found = NARVO_OK;
    if (find_members(data, len, &members, &found, err)) {
        if (!members_total(members, size)) return api_no_memory(err);
        return api_succeed(err);
    }
    if (found != NARVO_OK) return found;
    ContainerHeader h{};
    uint64_t text_len = 0;
    int status = container_measure(data, len, &h, &text_len);
    if (status == DECODE_OK && h.transposed_size < text_len) status = DECODE_XZ_CORRUPT;
    if (status == DECODE_OK && h.transposed_size > text_len) status = DECODE_TRANSPOSED_MISMATCH;
    if (status != DECODE_OK) {
        char text[CONTAINER_STATUS_TEXT_MAX];
        container_status_text(status, h, text_len, 0, nullptr, text, sizeof text);
        return api_fail(err, api_decode_code(status), "%s", text);
    }
    *size = h.original_size;
    return api_succeed(err);
}

int narvo_read_info(const void* container, size_t len, narvo_info* info, narvo_error* err) {
    if (info == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    // The record of version 1.0 ends with container_size; a later one only
    // grows after it.
    constexpr size_t v1_size = offsetof(narvo_info, container_size) + sizeof info->container_size;
    if (info->size < v1_size) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_INFO_SIZE);
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    ContainerHeader h{};
    if (parse_container_header(data, len, &h) != 0) return api_fail(err, NARVO_ERROR_HEADER, "%s", MSG_NOT_CONTAINER);
    info->original_size = h.original_size;
    info->transposed_size = h.transposed_size;
    info->preset = h.preset;
    info->extreme = h.extreme;
    info->container_size = len;
    return api_succeed(err);
}

int narvo_colt1_decode(narvo_dctx* ctx, const void* colt1, size_t len, narvo_buffer* out, narvo_error* err) {
    if (out == nullptr) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *out = narvo_buffer{nullptr, 0};
    const narvo_dctx c = ctx != nullptr ? *ctx : narvo_dctx{};
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(colt1, len, &data, err); rc != NARVO_OK) return rc;
    const uint64_t limit = api_limit_of(c.memlimit);
    // The rebuild runs on as many threads as its tables fit in, beside the
    // CSV once its length is known.
    int threads = colt1_rebuild_threads_within(data, len, api_plan_threads(c.threads, 0, c.memlimit).rebuild, limit);
    if (colt1_plan_memory(data, len, threads) > limit) return api_no_memory(err);
    const char* message = nullptr;
    Colt1Plan plan;
    if (colt1_validate(data, len, &plan, &message) != 0) return api_codec_failure(err, NARVO_ERROR_COLT1, "", message);
    const uint64_t csv = plan.csv_len > UINT64_MAX - 2 ? UINT64_MAX : plan.csv_len + 2;
    threads = colt1_rebuild_threads_within(data, len, threads, api_less(limit, csv));
    const uint64_t tables = colt1_plan_memory(data, len, threads);
    return rebuild_to(&plan, threads, api_less(limit, tables), Destination{out, nullptr, 0, nullptr}, err);
}

} // extern "C"
