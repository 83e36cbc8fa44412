// Tables of any size in pieces: the member encoder and decoder.
#include "container/member_stream.h"

#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "container/members.h"
#include "container/xz.h"
#include "core/memory.h"

namespace {

// The first room of a piece or a text, and the least it grows by.
constexpr uint64_t FIRST_ROOM = uint64_t{1} << 20;

// Makes `*buf` (of `*cap` bytes) hold at least `need`, doubling. Returns
// false, with the buffer as it was, when the memory cannot be had.
bool make_room(unsigned char** buf, uint64_t* cap, uint64_t need, uint64_t most = UINT64_MAX) {
    if (need <= *cap) return true;
    uint64_t c = *cap < FIRST_ROOM ? FIRST_ROOM : *cap;
    while (c < need) c = c > UINT64_MAX / 2 ? need : c * 2;
    if (c > most) c = most < need ? need : most;
    if (c > SIZE_MAX) return false;
    void* p = realloc_large(*buf, static_cast<size_t>(c));
    if (p == nullptr) return false;
    *buf = static_cast<unsigned char*>(p);
    *cap = c;
    return true;
}

int encode_fail(MemberEncoder* e, int status, const char* message = nullptr) {
    e->failed = status;
    e->message = message;
    return status;
}

// The COLT1 text `colt` (released here) of `n` bytes of table as one
// container image, as c packs it with these settings.
int pack(MemberEncoder* e, ByteBuffer* colt, uint64_t n) {
    PackSettings s;
    s.preset = e->preset;
    s.extreme = e->extreme;
    s.stages = e->stages;
    s.memlimit = e->memlimit;
    switch (member_pack(colt, n, s, nullptr, 0, &e->image, &e->image_len)) {
    case PACK_OK: break;
    case PACK_NO_MEMORY: return encode_fail(e, MEMBER_ENCODE_NO_MEMORY);
    default: return encode_fail(e, MEMBER_ENCODE_COMPRESS);
    }
    e->image_read = 0;
    return MEMBER_ENCODE_OK;
}

// Makes the member of the piece's first `n` bytes; the rest stays as the
// start of the next piece.
int make_member(MemberEncoder* e, uint64_t n) {
    if (n > MEMBER_PIECE_MAX) return encode_fail(e, MEMBER_ENCODE_TOO_LARGE);
    if (!make_room(&e->piece, &e->piece_cap, 1)) return encode_fail(e, MEMBER_ENCODE_NO_MEMORY);
    unsigned char* bytes = e->piece;
    const uint64_t rest = e->piece_len - n;
    unsigned char* next = nullptr;
    uint64_t next_cap = 0;
    if (rest > 0) {
        if (!make_room(&next, &next_cap, rest)) return encode_fail(e, MEMBER_ENCODE_NO_MEMORY);
        std::memcpy(next, bytes + n, static_cast<size_t>(rest));
    }
    ByteBuffer colt{};
    const char* message = nullptr;
    const int rc = member_transpose(bytes, n, true, e->stages.transpose, e->memlimit, &e->join, &colt, &message);
    std::free(bytes);
    e->piece = next;
    e->piece_len = rest;
    e->piece_cap = next_cap;
    e->scanned = 0;
    if (rc != MEMBER_ENCODE_OK) return encode_fail(e, rc, rc == MEMBER_ENCODE_CSV ? message : nullptr);
    ++e->members;
    return pack(e, &colt, n);
}

bool image_waits(const MemberEncoder* e) { return e->image != nullptr && e->image_read < e->image_len; }

// Makes the next member when its piece is complete (and none waits).
int advance(MemberEncoder* e) {
    if (e->failed != 0) return e->failed;
    if (image_waits(e)) return MEMBER_ENCODE_OK;
    std::free(e->image);
    e->image = nullptr;
    e->image_len = e->image_read = 0;
    // No member is made before the table's start has been looked at.
    if (!e->looked) {
        if (e->piece_len < CONTAINER_LOOK_SIZE && !e->finished) return MEMBER_ENCODE_OK;
        if (looks_like_container(e->piece, e->piece_len)) return encode_fail(e, MEMBER_ENCODE_IS_CONTAINER);
        e->looked = true;
    }
    // A table of no set size is one member while it fits one.
    if (e->cut_size == 0 && e->piece_len > MEMBER_PIECE_MAX) e->cut_size = MEMBER_SIZE_DEFAULT;
    if (e->cut_size != 0) {
        const uint64_t cut = member_cut(e->piece, e->piece_len, e->scanned, e->cut_size);
        if (cut != 0) return make_member(e, cut);
        e->scanned = e->piece_len;
        if (e->piece_len > MEMBER_PIECE_MAX) return encode_fail(e, MEMBER_ENCODE_TOO_LARGE);
    }
    if (e->finished && (e->piece_len > 0 || e->members == 0)) return make_member(e, e->piece_len);
    return MEMBER_ENCODE_OK;
}

int decode_fail(MemberDecoder* d, int status) {
    d->failed = status;
    return status;
}

// The header is whole: checks it and starts its stream's decoder.
int start_stream(MemberDecoder* d) {
    if (parse_container_header(d->head, sizeof d->head, &d->header) != 0)
        return decode_fail(d, d->members == 0 ? DECODE_BAD_HEADER : DECODE_XZ_CORRUPT);
    const uint64_t tsize = d->header.transposed_size;
    if (tsize > d->memlimit || tsize > SIZE_MAX) return decode_fail(d, DECODE_NO_MEMORY);
    d->xz = LZMA_STREAM_INIT;
    XzSettings xz{0, d->threads, XzProgress{nullptr, nullptr}};
    xz.decoder_memory = d->memlimit;
    xz.memlimit = d->memlimit == UINT64_MAX ? UINT64_MAX : d->memlimit - tsize;
    if (xz_stream_decoder(&d->xz, xz) != XZ_OK) return decode_fail(d, DECODE_NO_MEMORY);
    d->in_stream = true;
    d->colt_len = 0;
    // The text grows as it is decoded, so that a header's claim alone
    // reserves nothing.
    // Never more room than the header says: a stream that holds more is
    // refused as damaged, as a whole decode refuses it.
    const uint64_t most = tsize == 0 ? 1 : tsize;
    if (!make_room(&d->colt, &d->colt_cap, most < FIRST_ROOM ? most : FIRST_ROOM, most))
        return decode_fail(d, DECODE_NO_MEMORY);
    return DECODE_OK;
}

// The stream has ended: the text is checked against the header and the
// member's table rebuilt.
int end_member(MemberDecoder* d) {
    lzma_end(&d->xz);
    d->in_stream = false;
    d->head_len = 0;
    if (d->colt_len != d->header.transposed_size) {
        d->decoded = d->colt_len;
        return decode_fail(d, DECODE_TRANSPOSED_MISMATCH);
    }
    Colt1Plan plan;
    const uint64_t left = d->memlimit == UINT64_MAX ? UINT64_MAX : d->memlimit - d->colt_len;
    // The rebuild runs on as many threads as its tables fit in.
    const int threads = colt1_rebuild_threads_within(d->colt, d->colt_len, d->threads, left);
    const RebuildBudget budget{threads, left};
    int status = container_check(d->colt, d->header, &plan, &d->message, budget);
    d->rebuilt = plan.csv_len;
    MemberHead head{};
    if (status == DECODE_OK && member_head_of(d->colt, d->colt_len, &head)) {
        if (const int j = member_join_next(&d->join, head); j != MEMBER_JOIN_OK) {
            status = DECODE_JOIN;
            d->message = member_join_text(j);
        }
    }
    if (status == DECODE_OK && colt1_rebuild_buffer(&plan, &d->csv, threads) != 0) status = DECODE_NO_MEMORY;
    // Only the table is kept while it waits to be read.
    std::free(d->colt);
    d->colt = nullptr;
    d->colt_cap = 0;
    if (status != DECODE_OK) return decode_fail(d, status);
    d->csv_read = 0;
    ++d->members;
    return DECODE_OK;
}

} // namespace

void member_encoder_init(MemberEncoder* e, int preset, int extreme, const StageThreads& stages,
                         uint64_t member_size, uint64_t memlimit) {
    *e = MemberEncoder{preset, extreme, stages, member_size, memlimit, member_size, nullptr, 0, 0, 0, nullptr, 0, 0,
                       0, MemberJoin{}, false, false, 0, nullptr};
}

int member_encoder_write(MemberEncoder* e, const unsigned char* data, size_t len, size_t* taken) {
    *taken = 0;
    for (;;) {
        if (const int rc = advance(e); rc != MEMBER_ENCODE_OK) return rc;
        if (image_waits(e) || *taken == len || e->finished) return MEMBER_ENCODE_OK;
        const unsigned char* p = data + *taken;
        uint64_t want = len - *taken;
        // Only as much as reaches the next cut, so that what is taken is
        // never more than a member's piece.
        if (e->cut_size != 0 && e->piece_len + 1 < e->cut_size) {
            if (want > e->cut_size - 1 - e->piece_len) want = e->cut_size - 1 - e->piece_len;
        } else if (e->cut_size != 0) {
            const void* lf = std::memchr(p, '\n', static_cast<size_t>(want));
            if (lf != nullptr) want = static_cast<uint64_t>(static_cast<const unsigned char*>(lf) - p) + 1;
        }
        if (want > MEMBER_PIECE_MAX + 1 - e->piece_len) want = MEMBER_PIECE_MAX + 1 - e->piece_len;
        if (!make_room(&e->piece, &e->piece_cap, e->piece_len + want, MEMBER_PIECE_MAX + 1))
            return encode_fail(e, MEMBER_ENCODE_NO_MEMORY);
        std::memcpy(e->piece + e->piece_len, p, static_cast<size_t>(want));
        e->piece_len += want;
        *taken += static_cast<size_t>(want);
    }
}

int member_encoder_finish(MemberEncoder* e) {
    e->finished = true;
    return advance(e);
}

int member_encoder_read(MemberEncoder* e, unsigned char* out, size_t cap, size_t* got) {
    *got = 0;
    while (*got < cap) {
        if (!image_waits(e)) {
            if (const int rc = advance(e); rc != MEMBER_ENCODE_OK) return rc;
            if (!image_waits(e)) break;
        }
        uint64_t n = e->image_len - e->image_read;
        if (n > cap - *got) n = cap - *got;
        std::memcpy(out + *got, e->image + e->image_read, static_cast<size_t>(n));
        e->image_read += n;
        *got += static_cast<size_t>(n);
    }
    return e->failed;
}

void member_encoder_end(MemberEncoder* e) {
    std::free(e->piece);
    std::free(e->image);
    e->piece = e->image = nullptr;
    e->piece_len = e->piece_cap = e->image_len = e->image_read = 0;
}

void member_decoder_init(MemberDecoder* d, int threads, uint64_t memlimit) {
    *d = MemberDecoder{};
    d->threads = threads < 1 ? 1 : threads;
    d->memlimit = memlimit;
    d->xz = LZMA_STREAM_INIT;
}

int member_decoder_write(MemberDecoder* d, const unsigned char* data, size_t len, size_t* taken) {
    *taken = 0;
    while (d->failed == 0) {
        if (d->csv_read < d->csv.len || *taken == len) return DECODE_OK;
        if (!d->in_stream) {
            size_t n = CONTAINER_HEADER_SIZE - d->head_len;
            if (n > len - *taken) n = len - *taken;
            std::memcpy(d->head + d->head_len, data + *taken, n);
            d->head_len += n;
            *taken += n;
            if (d->head_len == CONTAINER_HEADER_SIZE) start_stream(d);
            continue;
        }
        if (d->colt_len == d->colt_cap && d->colt_cap < d->header.transposed_size &&
            !make_room(&d->colt, &d->colt_cap, d->colt_cap + 1, d->header.transposed_size))
            return decode_fail(d, DECODE_NO_MEMORY);
        d->xz.next_in = data + *taken;
        d->xz.avail_in = len - *taken;
        d->xz.next_out = d->colt + d->colt_len;
        d->xz.avail_out = static_cast<size_t>(d->colt_cap - d->colt_len);
        const lzma_ret ret = lzma_code(&d->xz, LZMA_RUN);
        const size_t used = (len - *taken) - d->xz.avail_in;
        const uint64_t made = (d->colt_cap - d->colt_len) - d->xz.avail_out;
        *taken += used;
        d->colt_len += made;
        if (ret == LZMA_STREAM_END) {
            end_member(d);
        } else if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) {
            decode_fail(d, DECODE_NO_MEMORY);
        } else if (ret != LZMA_OK || (used == 0 && made == 0)) {
            // A damaged stream, or one that holds more than its header says.
            decode_fail(d, DECODE_XZ_CORRUPT);
        }
    }
    return d->failed;
}

int member_decoder_finish(MemberDecoder* d) {
    if (d->failed != 0) return d->failed;
    if (d->in_stream || (d->head_len > 0 && d->members > 0)) return decode_fail(d, DECODE_XZ_CORRUPT);
    if (d->members == 0) return decode_fail(d, DECODE_BAD_HEADER);
    return DECODE_OK;
}

int member_decoder_read(MemberDecoder* d, unsigned char* out, size_t cap, size_t* got) {
    uint64_t n = d->csv.len - d->csv_read;
    if (n > cap) n = cap;
    if (n > 0) std::memcpy(out, d->csv.data + d->csv_read, static_cast<size_t>(n));
    d->csv_read += n;
    *got = static_cast<size_t>(n);
    if (d->csv_read == d->csv.len) {
        std::free(d->csv.data);
        d->csv = ByteBuffer{};
        d->csv_read = 0;
    }
    return d->failed;
}

void member_decoder_end(MemberDecoder* d) {
    if (d->in_stream) lzma_end(&d->xz);
    d->in_stream = false;
    std::free(d->colt);
    std::free(d->csv.data);
    d->colt = nullptr;
    d->csv = ByteBuffer{};
}
