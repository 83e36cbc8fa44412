// The COLT1 rebuild with its rows split over threads.
//
// The rows are cut into pieces of about PIECE_BYTES of CSV. First the start
// of every piece is found in every column (threads take the columns in
// turn); then the pieces are rebuilt in rounds of one piece per thread, each
// into a buffer of its own, while the calling thread hands the previous
// round's buffers to the sink in order. So the bytes and their order are
// exactly colt1_rebuild's, and only the calling thread ever calls the sink.
//
// Who owns what:
//  - the plan and the text it refers to: read by every thread, written by none;
//  - the cursor table: row k of it (one cursor per column) belongs to the
//    worker that rebuilds piece k, and is written, while the starts are being
//    found, only by the thread that owns that column;
//  - each slot's buffer (a fixed part of one allocation, made once for every
//    round, so that no round faults in fresh pages): written by its worker
//    between its creation and its join, and read by the calling thread only
//    after the join.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"
#include "colt1/scan.h"
#include "colt1/walk.h"
#include "core/growarray.h"
#include "core/memory.h"
#include "core/workers.h"

namespace {

constexpr uint64_t PIECE_BYTES = COLT1_REBUILD_PIECE;
// Cursors in the table at most (16 bytes each).
constexpr uint64_t MAX_CURSORS = COLT1_REBUILD_CURSORS_MAX;
constexpr int MAX_THREADS = COLT1_REBUILD_THREADS_MAX;

// Sets starts[k * stride].p (k = 1 .. n - 1) to the first byte of value
// k * per of the blob [p, end), which holds exactly (values - 1) LFs; an
// empty blob has every value empty at its end.
void find_piece_starts(const unsigned char* p, const unsigned char* end, uint64_t per, uint64_t n,
                       ColumnCursor* starts, uint64_t stride) {
    uint64_t k = 1;
    if (p == end) {
        for (; k < n; ++k) starts[k * stride].p = end;
        return;
    }
    uint64_t target = per; // LFs before the next piece's first value
    uint64_t seen = 0;
    const unsigned char* q = p;
    while (k < n && end - q >= 64) {
        const uint64_t m = colt1_scan::mask64_either(q, '\n', '\n');
        const uint64_t c = static_cast<uint64_t>(__builtin_popcountll(m));
        while (k < n && seen + c >= target) {
            uint64_t bits = m;
            for (uint64_t i = 1; i < target - seen; ++i) bits &= bits - 1;
            starts[k * stride].p = q + __builtin_ctzll(bits) + 1;
            ++k;
            target += per;
        }
        seen += c;
        q += 64;
    }
    for (; k < n && q < end; ++q) {
        if (*q == '\n' && ++seen == target) {
            starts[k * stride].p = q + 1;
            ++k;
            target += per;
        }
    }
}

struct Layout {
    const Colt1Plan* plan;
    uint64_t per;      // rows per piece
    uint64_t pieces;
    ColumnCursor* cur; // pieces x cols: the cursors at each piece's first row
};

struct StartsJob {
    const Layout* layout;
    uint64_t first, step; // the columns first, first + step, ...
};

void* starts_worker(void* arg) {
    const StartsJob& job = *static_cast<StartsJob*>(arg);
    const Layout& l = *job.layout;
    const uint64_t cols = l.plan->header.cols;
    for (uint64_t c = job.first; c < cols; c += job.step) {
        const FieldSpan& b = l.plan->blobs[c];
        for (uint64_t k = 0; k < l.pieces; ++k) l.cur[k * cols + c] = ColumnCursor{b.ptr, b.ptr + b.len};
        find_piece_starts(b.ptr, b.ptr + b.len, l.per, l.pieces, l.cur + c, cols);
    }
    return nullptr;
}

struct PieceJob {
    const Layout* layout;
    uint64_t piece;
    unsigned char* buf; // room for the largest piece
    uint64_t cap;
    uint64_t len;
};

void* piece_worker(void* arg) {
    PieceJob& job = *static_cast<PieceJob*>(arg);
    const Layout& l = *job.layout;
    const uint64_t rows = l.plan->header.rows;
    const uint64_t r0 = job.piece * l.per;
    const uint64_t r1 = r0 + l.per < rows ? r0 + l.per : rows;
    ByteSink sink{job.buf, job.cap, nullptr, nullptr};
    colt1_rebuild_rows(*l.plan, l.cur + job.piece * l.plan->header.cols, r0, r1, &sink, &job.len);
    return nullptr;
}

// Room piece k needs: its blob bytes, and a comma and a line end for each of
// its values at most, and the two bytes of slack colt1_rebuild_rows asks for.
uint64_t piece_room(const Layout& l, uint64_t k) {
    const uint64_t cols = l.plan->header.cols;
    const uint64_t rows = l.plan->header.rows;
    const uint64_t n = k + 1 < l.pieces ? l.per : rows - k * l.per;
    uint64_t room = n * (cols + 2) + 2;
    for (uint64_t c = 0; c < cols; ++c) {
        const unsigned char* to = k + 1 < l.pieces ? l.cur[(k + 1) * cols + c].p : l.plan->blobs[c].ptr + l.plan->blobs[c].len;
        room += static_cast<uint64_t>(to - l.cur[k * cols + c].p);
    }
    return room;
}

// Runs fn(arg) on threads[i] with every signal blocked (so that signals are
// taken by the calling thread), or on the calling thread when no thread can
// be made. Returns whether a thread was made.
bool start(pthread_t* t, void* (*fn)(void*), void* arg) {
    const bool made = start_quiet_thread(t, fn, arg);
    if (!made) fn(arg);
    return made;
}

// Hands `n` bytes to the sink: to its flush, or into the window at *at.
int deliver(ByteSink* sink, const unsigned char* data, uint64_t n, uint64_t* at) {
    if (sink->flush != nullptr) return n == 0 ? 0 : sink->flush(sink->ctx, data, n);
    std::memcpy(sink->buf + *at, data, static_cast<size_t>(n));
    *at += n;
    return 0;
}

} // namespace

int colt1_rebuild_threaded(Colt1Plan* plan, ByteSink* sink, int threads) {
    return colt1_rebuild_in_pieces(plan, sink, threads, PIECE_BYTES);
}

int colt1_rebuild_in_pieces(Colt1Plan* plan, ByteSink* sink, int threads, uint64_t piece_bytes) {
    const ColtHeader& h = plan->header;
    if (threads > MAX_THREADS) threads = MAX_THREADS;
    if (piece_bytes == 0) piece_bytes = 1;
    uint64_t pieces = plan->csv_len / piece_bytes;
    if (h.cols == 0 || threads < 2 || pieces < 2 || h.rows < 2) return colt1_rebuild(plan, sink);
    if (pieces > MAX_CURSORS / h.cols) pieces = MAX_CURSORS / h.cols;
    if (pieces > h.rows) pieces = h.rows;
    if (pieces < 2) return colt1_rebuild(plan, sink);
    const uint64_t per = (h.rows + pieces - 1) / pieces;
    pieces = (h.rows + per - 1) / per;
    const auto nthreads = static_cast<uint64_t>(threads);

    GrowArray<ColumnCursor> table{64};
    if (!table.reserve(pieces * h.cols)) return -1;
    const Layout layout{plan, per, pieces, table.data};
    {
        StartsJob jobs[MAX_THREADS];
        pthread_t t[MAX_THREADS];
        bool made[MAX_THREADS];
        for (uint64_t i = 0; i < nthreads; ++i) {
            jobs[i] = StartsJob{&layout, i, nthreads};
            made[i] = start(&t[i], starts_worker, &jobs[i]);
        }
        for (uint64_t i = 0; i < nthreads; ++i) {
            if (made[i]) pthread_join(t[i], nullptr);
        }
    }

    // Two sets of slots: one being rebuilt, the other being delivered. Every
    // slot has room for the largest piece, in one allocation made here.
    uint64_t room = 0;
    for (uint64_t k = 0; k < pieces; ++k) {
        const uint64_t r = piece_room(layout, k);
        if (r > room) room = r;
    }
    room = (room + 63) & ~uint64_t{63};
    const uint64_t nslots = 2 * nthreads; // slots that no piece reaches are never touched
    if (room > SIZE_MAX / nslots) return -1;
    auto* arena = static_cast<unsigned char*>(alloc_large(static_cast<size_t>(room * nslots)));
    if (arena == nullptr) return -1;
    PieceJob slots[2][MAX_THREADS];
    pthread_t t[2][MAX_THREADS];
    bool made[2][MAX_THREADS] = {};
    uint64_t in_set[2] = {0, 0};
    uint64_t at = 0;
    int status = 0;
    auto finish = [&](int set) {
        for (uint64_t i = 0; i < in_set[set]; ++i) {
            if (made[set][i]) pthread_join(t[set][i], nullptr);
            made[set][i] = false;
        }
        for (uint64_t i = 0; i < in_set[set]; ++i) {
            if (status == 0) status = deliver(sink, slots[set][i].buf, slots[set][i].len, &at);
        }
        in_set[set] = 0;
    };
    const uint64_t rounds = (pieces + nthreads - 1) / nthreads;
    for (uint64_t round = 0; round < rounds && status == 0; ++round) {
        const int set = static_cast<int>(round % 2);
        for (uint64_t i = 0; i < nthreads && round * nthreads + i < pieces; ++i) {
            PieceJob& job = slots[set][i];
            job = PieceJob{&layout, round * nthreads + i, arena + (static_cast<uint64_t>(set) * nthreads + i) * room,
                           room, 0};
            made[set][i] = start(&t[set][i], piece_worker, &job);
            in_set[set] = i + 1;
        }
        if (round > 0) finish(1 - set);
    }
    finish(0);
    finish(1);
    std::free(arena);
    return status;
}
