// Decompression in memory: the container's header checked, its .xz stream
// decoded into the COLT1 text, the text validated against the header and
// the CSV rebuilt.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "container/container.h"
#include "container/xz.h"
#include "container/xz_index.h"
#include "core/memory.h"

int container_measure(const unsigned char* data, uint64_t len, ContainerHeader* header, uint64_t* text_len) {
    if (parse_container_header(data, len, header) != 0) return DECODE_BAD_HEADER;
    // Every record of an index takes at least two of the payload's bytes:
    // an index that asks for more memory than that many records need lies
    // about its count (liblzma's index decoder answers such a count with a
    // memory error), and the stream is corrupt, as the decoder would find.
    const uint64_t payload = len - CONTAINER_HEADER_SIZE;
    const uint64_t honest = lzma_index_memusage(1, payload / 2 + 1);
    XzStreamSizes sizes{};
    if (xz_stream_sizes_in(data + CONTAINER_HEADER_SIZE, payload, honest, &sizes) != XZ_INDEX_OK)
        return DECODE_XZ_CORRUPT;
    // The stream must take the whole payload.
    if (sizes.start != 0) return DECODE_XZ_CORRUPT;
    *text_len = sizes.uncompressed;
    return DECODE_OK;
}

namespace {

// The verdict on a stream decoded whole into `decoded` bytes: the header's
// transposed size must be what it holds (*mismatch is then left alone).
int length_verdict(uint64_t decoded, const ContainerHeader& h, uint64_t* mismatch) {
    if (decoded == h.transposed_size) return DECODE_OK;
    *mismatch = decoded;
    return DECODE_TRANSPOSED_MISMATCH;
}

// container_unpack's checks before the text's room is had: the header and
// the index, which give *text_len.
int unpack_measure(const unsigned char* data, uint64_t len, const XzSettings& xz, ContainerHeader* header,
                   uint64_t* text_len) {
    if (parse_container_header(data, len, header) != 0) return DECODE_BAD_HEADER;
    // The header's room is what the text is decoded into: a room that cannot
    // be had under the limit is "out of memory" before the stream is looked
    // at, whatever the stream holds.
    if (header->transposed_size > SIZE_MAX || header->transposed_size > xz.memlimit) return DECODE_NO_MEMORY;
    if (const int rc = container_measure(data, len, header, text_len); rc != DECODE_OK) return rc;
    // A stream that decodes to more than the header says fills the header's
    // room and fails there; one that decodes to less is decoded whole, into
    // the room its index tells (never more than the header's), and then
    // found short.
    if (header->transposed_size < *text_len) return DECODE_XZ_CORRUPT;
    return DECODE_OK;
}

} // namespace

int container_unpack(const unsigned char* data, uint64_t len, const XzSettings& xz, ContainerHeader* header,
                     unsigned char** colt, uint64_t* decoded) {
    *colt = nullptr;
    uint64_t text_len = 0;
    if (const int rc = unpack_measure(data, len, xz, header, &text_len); rc != DECODE_OK) return rc;
    auto* text = static_cast<unsigned char*>(alloc_large(static_cast<size_t>(text_len)));
    if (text == nullptr) return DECODE_NO_MEMORY;
    uint64_t got = 0;
    int status = member_unpack_stream(data, len, xz, text, text_len, &got);
    if (status == DECODE_OK) status = length_verdict(got, *header, decoded);
    if (status != DECODE_OK) {
        std::free(text);
        return status;
    }
    *colt = text;
    return DECODE_OK;
}

int member_unpack_room(const unsigned char* data, uint64_t len, const XzSettings& xz, Room* text,
                       UnpackResult* r, uint64_t* text_len) {
    *r = UnpackResult{};
    *text_len = 0;
    if (const int rc = unpack_measure(data, len, xz, &r->header, text_len); rc != DECODE_OK) return rc;
    return room_reserve(text, *text_len) ? DECODE_OK : DECODE_NO_MEMORY;
}

int member_unpack_stream(const unsigned char* data, uint64_t len, const XzSettings& xz, unsigned char* text,
                         uint64_t text_len, uint64_t* decoded) {
    XzSettings coder = xz;
    coder.memlimit = xz.memlimit - text_len;
    size_t in_used = 0;
    size_t out_len = 0;
    const size_t payload = static_cast<size_t>(len - CONTAINER_HEADER_SIZE);
    const int rc = xz_decompress(data + CONTAINER_HEADER_SIZE, payload, &in_used, text, static_cast<size_t>(text_len),
                                 &out_len, coder);
    *decoded = out_len;
    if (rc == XZ_NO_MEMORY) return DECODE_NO_MEMORY;
    if (rc != XZ_OK || in_used != payload) return DECODE_XZ_CORRUPT;
    return DECODE_OK;
}

int member_unpack_check(const unsigned char* text, uint64_t decoded, const XzSettings& xz, int rebuild_threads,
                        bool csv_in_memory, Colt1Plan* plan, UnpackResult* r) {
    if (const int rc = length_verdict(decoded, r->header, &r->decoded); rc != DECODE_OK) return rc;
    // The header's room is within the limit (unpack_measure), and the
    // plan's tables, and with them the CSV, get what it leaves: the rebuild
    // runs on as many threads as its tables fit in beside the text (and the
    // CSV the header announces, when it is held whole).
    const uint64_t tsize = r->header.transposed_size;
    const uint64_t left = xz.memlimit - tsize;
    const uint64_t orig = r->header.original_size;
    const uint64_t csv = !csv_in_memory ? 0 : orig > UINT64_MAX - 2 ? UINT64_MAX : orig + 2;
    r->rebuild_threads = colt1_rebuild_threads_within(text, tsize, rebuild_threads, csv >= left ? 0 : left - csv);
    const RebuildBudget budget{r->rebuild_threads, left, csv_in_memory};
    return container_check(text, r->header, plan, &r->message, budget);
}

int member_unpack(const unsigned char* data, uint64_t len, const XzSettings& xz, int rebuild_threads,
                  bool csv_in_memory, Room* text, Colt1Plan* plan, UnpackResult* r) {
    uint64_t text_len = 0, decoded = 0;
    if (const int rc = member_unpack_room(data, len, xz, text, r, &text_len); rc != DECODE_OK) return rc;
    if (const int rc = member_unpack_stream(data, len, xz, text->data, text_len, &decoded); rc != DECODE_OK)
        return rc;
    return member_unpack_check(text->data, decoded, xz, rebuild_threads, csv_in_memory, plan, r);
}

int container_check(const unsigned char* colt, const ContainerHeader& header, Colt1Plan* plan,
                    const char** message, const RebuildBudget& budget) {
    const uint64_t tables = colt1_plan_memory(colt, header.transposed_size, budget.threads);
    if (tables > budget.memlimit) {
        *message = MSG_NO_MEMORY;
        return DECODE_NO_MEMORY;
    }
    if (colt1_validate(colt, header.transposed_size, plan, message) != 0)
        return *message == MSG_NO_MEMORY ? DECODE_NO_MEMORY : DECODE_COLT1;
    if (plan->csv_len != header.original_size) return DECODE_ORIGINAL_MISMATCH;
    // The CSV's length is known and checked now: its room (with the
    // rebuild's two bytes of slack) fits beside the tables, or nothing is
    // rebuilt.
    if (budget.csv_in_memory && plan->csv_len + 2 > budget.memlimit - tables) {
        *message = MSG_NO_MEMORY;
        return DECODE_NO_MEMORY;
    }
    return DECODE_OK;
}

int container_decode(const unsigned char* data, uint64_t len, const XzSettings& xz, ByteBuffer* csv,
                     ContainerHeader* header, uint64_t* decoded, uint64_t* rebuilt, const char** message) {
    Room text;
    Colt1Plan plan;
    UnpackResult r;
    int status = member_unpack(data, len, xz, xz.threads, true, &text, &plan, &r);
    *header = r.header;
    *decoded = r.decoded;
    *rebuilt = plan.csv_len;
    *message = r.message;
    if (status == DECODE_OK && colt1_rebuild_buffer(&plan, csv, r.rebuild_threads) != 0) {
        std::free(csv->data); // passed empty: left so again
        *csv = ByteBuffer{};
        *message = MSG_NO_MEMORY;
        status = DECODE_NO_MEMORY;
    }
    std::free(text.data);
    return status;
}

void container_status_text(int status, const ContainerHeader& h, uint64_t decoded, uint64_t rebuilt,
                           const char* colt1_message, char* out, size_t cap) {
    switch (status) {
    case DECODE_BAD_HEADER: std::snprintf(out, cap, "%s", MSG_NOT_CONTAINER); break;
    case DECODE_XZ_CORRUPT: std::snprintf(out, cap, "%s", MSG_XZ_CORRUPT); break;
    case DECODE_TRANSPOSED_MISMATCH:
        std::snprintf(out, cap, "transposed size mismatch (header says %llu, got %zu)",
                      static_cast<unsigned long long>(h.transposed_size), static_cast<size_t>(decoded));
        break;
    case DECODE_COLT1: std::snprintf(out, cap, "COLT1 decode failed: %s", colt1_message); break;
    case DECODE_NO_MEMORY: std::snprintf(out, cap, "%s", MSG_NO_MEMORY); break;
    case DECODE_JOIN: std::snprintf(out, cap, "%s", colt1_message); break;
    default:
        std::snprintf(out, cap, "output size mismatch (header says %llu, got %zu)",
                      static_cast<unsigned long long>(h.original_size), static_cast<size_t>(rebuilt));
        break;
    }
}
