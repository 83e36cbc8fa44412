// The container header: read, recognised and written.
#include <cstring>

#include "container/container.h"

namespace {

uint64_t read_le64(const unsigned char* p) {
    uint64_t v = 0;
    // Goes from the last byte down so that p[0] ends up lowest: bytes 2C 01 and six zeros give
    // 0x012C, 300.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void write_le64(uint64_t v, unsigned char* p) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

int parse_container_header(const unsigned char* data, uint64_t len, ContainerHeader* out) {
    // Must come first, as the reads below reach data[25].
    if (len < CONTAINER_HEADER_SIZE) return -1;
    if (std::memcmp(data, CONTAINER_MAGIC, sizeof CONTAINER_MAGIC) != 0) return -1;
    ContainerHeader h{read_le64(data + 8), read_le64(data + 16), data[24], data[25]};
    // The sizes pass unchecked, and `*out` is untouched on every -1.
    if (h.preset > 9 || h.extreme > 1) return -1;
    *out = h;
    return 0;
}

bool looks_like_container(const unsigned char* data, uint64_t len) {
    static constexpr unsigned char XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    ContainerHeader h;
    // At least 32 bytes are needed before the second memcmp may read bytes 26 to 31.
    return len >= CONTAINER_HEADER_SIZE + sizeof XZ_MAGIC && parse_container_header(data, len, &h) == 0 &&
           std::memcmp(data + CONTAINER_HEADER_SIZE, XZ_MAGIC, sizeof XZ_MAGIC) == 0;
}

void write_container_header(const ContainerHeader& h, unsigned char dst[CONTAINER_HEADER_SIZE]) {
    std::memcpy(dst, CONTAINER_MAGIC, sizeof CONTAINER_MAGIC);
    write_le64(h.original_size, dst + 8);
    write_le64(h.transposed_size, dst + 16);
    // Neither byte is range-checked here; parse_container_header would refuse a preset of 10.
    dst[24] = h.preset;
    dst[25] = h.extreme;
}
