// Decompression in memory: the container's header checked, its .xz stream
// decoded into the COLT1 text, the text validated against the header and
// the CSV rebuilt.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "container/container.h"
#include "container/xz.h"
#include "core/memory.h"

int container_unpack(const unsigned char* data, uint64_t len, const XzSettings& xz, ContainerHeader* header,
                     unsigned char** colt, uint64_t* decoded) {
    *colt = nullptr;
    if (parse_container_header(data, len, header) != 0) return DECODE_BAD_HEADER;
    const uint64_t tsize = header->transposed_size;
    if (tsize > SIZE_MAX) return DECODE_NO_MEMORY;
    auto* text = static_cast<unsigned char*>(alloc_large(static_cast<size_t>(tsize)));
    if (text == nullptr) return DECODE_NO_MEMORY;
    size_t in_used = 0;
    size_t out_len = 0;
    const size_t payload = static_cast<size_t>(len - CONTAINER_HEADER_SIZE);
    int status = DECODE_OK;
    if (xz_decompress(data + CONTAINER_HEADER_SIZE, payload, &in_used, text, static_cast<size_t>(tsize), &out_len,
                      xz) != 0 ||
        in_used != payload) {
        status = DECODE_XZ_CORRUPT;
    } else if (out_len != tsize) {
        *decoded = out_len;
        status = DECODE_TRANSPOSED_MISMATCH;
    }
    if (status != DECODE_OK) {
        std::free(text);
        return status;
    }
    *colt = text;
    return DECODE_OK;
}

int container_check(const unsigned char* colt, const ContainerHeader& header, Colt1Plan* plan,
                    const char** message) {
    if (colt1_validate(colt, header.transposed_size, plan, message) != 0)
        return *message == MSG_NO_MEMORY ? DECODE_NO_MEMORY : DECODE_COLT1;
    if (plan->csv_len != header.original_size) return DECODE_ORIGINAL_MISMATCH;
    return DECODE_OK;
}

int container_decode(const unsigned char* data, uint64_t len, const XzSettings& xz, ByteBuffer* csv,
                     ContainerHeader* header, uint64_t* decoded, uint64_t* rebuilt, const char** message) {
    unsigned char* colt = nullptr;
    int status = container_unpack(data, len, xz, header, &colt, decoded);
    if (status != DECODE_OK) return status;
    {
        Colt1Plan plan;
        status = container_check(colt, *header, &plan, message);
        *rebuilt = plan.csv_len;
        if (status == DECODE_OK && colt1_rebuild_buffer(&plan, csv, xz.threads) != 0) {
            std::free(csv->data); // passed empty: left so again
            *csv = ByteBuffer{};
            *message = MSG_NO_MEMORY;
            status = DECODE_NO_MEMORY;
        }
    }
    std::free(colt);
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
    default:
        std::snprintf(out, cap, "output size mismatch (header says %llu, got %zu)",
                      static_cast<unsigned long long>(h.original_size), static_cast<size_t>(rebuilt));
        break;
    }
}
