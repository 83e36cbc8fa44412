// Where the encoder's copy pass writes each column: its room, either a
// stretch of the text being built in memory (a whole blob, or a range's
// piece of one) or a slot that is put through a PlacedSink at its offset
// in the text each time it fills. Shared by the copy on the calling thread
// (colt1/encode.cpp) and the copy on threads (colt1/split_threads.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "colt1/colt1.h"

// A column's room during the copy pass. In memory `left` is 0: the room is
// all the column gets, and `offset` is not used.
struct ColumnOut {
    unsigned char* w;    // next byte to write
    unsigned char* lim;  // end of the room
    unsigned char* slot; // start of the room
    uint64_t offset;     // where the room's first byte belongs in the text
    uint64_t left;       // bytes of the blob (or piece) beyond the room
};

// How full slots are placed, shared by every thread of one copy pass: the
// sink (null in memory, where no room is ever placed), the size of a slot,
// and the first non-zero value a put returned, after which no thread starts
// another put.
struct Placing {
    PlacedSink* sink = nullptr;
    uint64_t slot = 0;
    std::atomic<int> rc{0};
};

// Puts n bytes at `offset` through pl->sink, unless n is 0 or a put has
// already failed; a failure is kept in pl->rc (the first one, when threads
// fail at once).
inline void place(Placing* pl, uint64_t offset, const unsigned char* data, uint64_t n) {
    if (n == 0 || pl->rc.load(std::memory_order_relaxed) != 0) return;
    if (const int rc = pl->sink->put(pl->sink->ctx, offset, data, n); rc != 0) {
        int none = 0;
        pl->rc.compare_exchange_strong(none, rc);
    }
}

// The next room of a column whose room is full: the slot is placed and
// starts again on the rest of the blob. False when the blob has no bytes
// left (always so in memory).
inline bool refill(Placing* pl, ColumnOut& o) {
    if (o.left == 0) return false;
    place(pl, o.offset, o.slot, static_cast<uint64_t>(o.w - o.slot));
    o.offset += static_cast<uint64_t>(o.w - o.slot);
    const uint64_t room = o.left < pl->slot ? o.left : pl->slot;
    o.left -= room;
    o.w = o.slot;
    o.lim = o.slot + room;
    return true;
}

// Writes n bytes to a column through as many rooms as they take. False,
// with what fits written, when the blob has no room left for them.
inline bool put_bytes(Placing* pl, ColumnOut& o, const unsigned char* p, uint64_t n) {
    while (n > 0) {
        if (o.w == o.lim && !refill(pl, o)) return false;
        uint64_t k = static_cast<uint64_t>(o.lim - o.w);
        if (k > n) k = n;
        std::memcpy(o.w, p, static_cast<size_t>(k));
        o.w += k;
        p += k;
        n -= k;
    }
    return true;
}

// Writes the LF that ends a column's value: put_bytes of one byte, with
// the common case (room left) first.
inline bool put_lf(Placing* pl, ColumnOut& o) {
    static const unsigned char LF = '\n';
    if (o.w == o.lim) return put_bytes(pl, o, &LF, 1);
    *o.w++ = '\n';
    return true;
}

// A room for `n` bytes of a column whose first byte belongs at `offset` in
// the text: in memory (pl->sink null) the stretch at `at` itself, else the
// slot at `at` (pl->slot bytes), holding up to a slot of them at a time.
inline ColumnOut open_room(const Placing* pl, unsigned char* at, uint64_t offset, uint64_t n) {
    const uint64_t room = pl->sink == nullptr || n < pl->slot ? n : pl->slot;
    return ColumnOut{at, at + room, at, offset, n - room};
}

// Places what a column's room holds, at the end of the copy (nothing in
// memory).
inline void place_rest(Placing* pl, const ColumnOut& o) {
    if (pl->sink != nullptr) place(pl, o.offset, o.slot, static_cast<uint64_t>(o.w - o.slot));
}
