// The members of a file decoded into one output, the ones after it ahead
// while the current one is written.
//
// With members in flight, the blocks of every member go to one pool of
// block decoders (container/xz_parallel.h), queued in file order, so that
// the threads that one member's last blocks leave idle start on the next
// member's first, as the blocks of one stream flow.
//
// Who owns what, with members in flight:
//  - the reader thread (one quiet thread, started here and joined before
//    any outcome is reported, or left running only when the process ends
//    from inside a write): the slot of the member it reads, from the moment
//    the writer hands that slot back (`handed_back`) until it marks the
//    member queued (`decoded_count`): it reads the member's container into
//    the slot's `bytes`, checks its header and index, reserves its text and
//    queues its blocks;
//  - the pool's threads: the text of a queued member, block by block,
//    until the writer has waited for its blocks;
//  - the writer (the calling thread): the output and its window, and the
//    slot of the member it writes, from the moment that member is marked
//    queued until it hands the slot back: it waits for the member's blocks,
//    checks the text, rebuilds and writes it;
//  - under `lock`: `decoded_count`, `handed_back` and `stop`, whose changes
//    carry each slot from one owner to the other;
//  - the spans, the input and the options: read by all, written by none.
// liblzma's threads and the rebuild's are started and joined inside the
// calls of the thread that owns the member they work on.
#include "cli/member_decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "cli/container_run.h"
#include "cli/fatal.h"
#include "colt1/colt1.h"
#include "container/container.h"
#include "container/xz_parallel.h"
#include "core/memory.h"
#include "core/workers.h"

namespace {

// A member whose container could not be read: reported as "cannot read".
constexpr int MEMBER_READ_FAILED = -1;

// While the next member is decoded on every thread, the writer's rebuild
// gets a part of them: its pieces wait mostly on their writes, which one
// thread makes, and the decoding is where the processors are needed.
constexpr int WRITER_SHARE = 4;
constexpr int WRITER_THREADS_MIN = 2;

// One member's decoded text and what its check found.
struct Slot {
    Room text;              // reused member after member: its pages are faulted in once
    Room bytes;             // its container, when read from a file (members in flight)
    int status = DECODE_OK; // DecodeStatus or MEMBER_READ_FAILED
    UnpackResult r;
    std::optional<Colt1Plan> plan; // refers into `text`
    uint64_t told = 0;             // the meter's units told while it was decoded
    // Members in flight: the container, the text's length by the index, and
    // the blocks queued on the pool (null once waited for, or when the
    // stream was decoded the ordinary way, *decoded bytes).
    const unsigned char* src = nullptr;
    uint64_t text_len = 0, decoded = 0;
    XzDecodeJob* job = nullptr;
};

struct Pipeline {
    const CommandOptions* opts;
    CommandOptions decoder_opts; // opts with the meter's update through member_progress
    InputReader* r;
    const unsigned char* data;
    const MemberSpan* spans;
    uint64_t n;
    int depth; // members in flight, 1 to MEMBERS_IN_FLIGHT_MAX
    Slot slots[MEMBERS_IN_FLIGHT_MAX];
    Room bytes;                   // one member at a time: the container being decoded, when read from a file
    XzSettings xz{};              // members in flight: the decoder's settings
    XzDecodePool* pool = nullptr; // members in flight: the block decoders
    std::mutex lock;
    std::condition_variable changed;
    uint64_t decoded_count = 0; // members decoded (their slots the writer's)
    uint64_t handed_back = 0;   // members written (their slots free again)
    bool stop = false;
    // The meter: units of the members' decoding told so far, and of the
    // members written (each member's whole bytes once it is out).
    uint64_t member_told = 0;
    std::atomic<uint64_t> decode_units{0};
    std::atomic<uint64_t> write_units{0};
};

void tell_meter(Pipeline* p) {
    p->opts->progress.update(p->opts->progress.ctx, p->decode_units.load() + p->write_units.load());
}

// The decoder's progress through the member it decodes, in units from 0
// (unpack_table's meter with `at` 0): added to what the meter shows.
void member_progress(void* ctx, uint64_t done) {
    auto* p = static_cast<Pipeline*>(ctx);
    if (done <= p->member_told) return;
    p->decode_units.fetch_add(done - p->member_told);
    p->member_told = done;
    tell_meter(p);
}

// The container of member `span`: in the input in memory, or read into
// `bytes`. Returns DECODE_OK with *src set, DECODE_NO_MEMORY or
// MEMBER_READ_FAILED.
int container_of(Pipeline* p, const MemberSpan& span, Room* bytes, const unsigned char** src) {
    *src = p->data != nullptr ? p->data + span.offset : nullptr;
    if (*src != nullptr) return DECODE_OK;
    if (!room_reserve(bytes, span.length)) return DECODE_NO_MEMORY;
    if (input_read_at(p->r, span.offset, bytes->data, static_cast<size_t>(span.length)) != 0)
        return MEMBER_READ_FAILED;
    *src = bytes->data;
    return DECODE_OK;
}

// Reads, decodes and checks member j into `s`, as d does one container.
void decode_one(Pipeline* p, uint64_t j, Slot* s) {
    const MemberSpan& span = p->spans[j];
    s->r = UnpackResult{};
    s->plan.emplace();
    p->member_told = 0;
    const unsigned char* src = nullptr;
    s->status = container_of(p, span, &p->bytes, &src);
    if (s->status != DECODE_OK) return;
    s->status = unpack_member(p->decoder_opts, src, span.length, 0, &s->text, &*s->plan, &s->r);
    s->told = p->member_told;
}

// Reads member j into `s`, checks its header and index and queues its
// blocks on the pool; a stream that the pool refuses is decoded here, the
// ordinary way, which gives its outcome.
void queue_one(Pipeline* p, uint64_t j, Slot* s) {
    const MemberSpan& span = p->spans[j];
    s->r = UnpackResult{};
    s->plan.emplace();
    s->told = 0;
    s->job = nullptr;
    s->text_len = s->decoded = 0;
    s->status = container_of(p, span, &s->bytes, &s->src);
    if (s->status != DECODE_OK) return;
    s->status = member_unpack_room(s->src, span.length, p->xz, &s->text, &s->r, &s->text_len);
    if (s->status != DECODE_OK) return;
    s->job = xz_decoders_submit(p->pool, s->src + CONTAINER_HEADER_SIZE,
                                static_cast<size_t>(span.length - CONTAINER_HEADER_SIZE), s->text.data,
                                static_cast<size_t>(s->text_len));
    if (s->job == nullptr)
        s->status = member_unpack_stream(s->src, span.length, p->xz, s->text.data, s->text_len, &s->decoded);
}

// The writer's part of a member queued by queue_one: waits for its blocks
// (a stream they fail on is decoded again the ordinary way, for its
// outcome) and checks the text, as member_unpack does.
void finish_one(Pipeline* p, uint64_t i, Slot* s) {
    if (s->status == DECODE_OK && s->job != nullptr) {
        size_t got = 0;
        const int rc = xz_decoders_finish(p->pool, s->job, &got);
        s->job = nullptr;
        s->decoded = got;
        if (rc != 0)
            s->status = member_unpack_stream(s->src, p->spans[i].length, p->xz, s->text.data, s->text_len,
                                             &s->decoded);
    }
    if (s->status == DECODE_OK)
        s->status = member_unpack_check(s->text.data, s->decoded, p->xz, p->opts->stages.rebuild, false, &*s->plan,
                                        &s->r);
}

// The reader thread: the members in order, each once its slot is free,
// until one fails or the writer stops it.
void* decoder_main(void* arg) {
    auto* p = static_cast<Pipeline*>(arg);
    for (uint64_t j = 0; j < p->n; ++j) {
        {
            std::unique_lock<std::mutex> hold(p->lock);
            p->changed.wait(hold, [&] { return p->stop || j < p->handed_back + static_cast<uint64_t>(p->depth); });
            if (p->stop) break;
        }
        Slot* s = &p->slots[j % static_cast<uint64_t>(p->depth)];
        queue_one(p, j, s);
        const bool failed = s->status != DECODE_OK;
        {
            std::lock_guard<std::mutex> hold(p->lock);
            p->decoded_count = j + 1;
        }
        p->changed.notify_all();
        if (failed) break;
    }
    return nullptr;
}

} // namespace

uint64_t decode_members(const CommandOptions& opts, InputReader* r, const unsigned char* data,
                        const MemberSpan* spans, uint64_t n, OutputFile* out) {
    const char* in_path = opts.paths[0];
    Pipeline p;
    p.opts = &opts;
    p.decoder_opts = opts;
    if (opts.progress.update != nullptr) {
        p.decoder_opts.progress.update = member_progress;
        p.decoder_opts.progress.ctx = &p;
    }
    p.r = r;
    p.data = data;
    p.spans = spans;
    p.n = n;
    p.depth = opts.stages.decoder > 1 ? members_in_flight(spans, n, opts.memlimit, data == nullptr) : 1;
    if (p.depth > 1) {
        p.xz = unpack_xz(opts);
        p.pool = xz_decoders_start(std::min(opts.stages.decoder, WORKERS_MAX),
                                   std::min(opts.stages.decoder_memory, opts.memlimit / 2));
        if (p.pool == nullptr) p.depth = 1;
    }
    pthread_t decoder{};
    if (p.depth > 1 && !start_quiet_thread(&decoder, decoder_main, &p)) p.depth = 1;
    const int writer_threads =
        p.depth > 1 ? std::min(opts.stages.rebuild, std::max(WRITER_THREADS_MIN, opts.stages.rebuild / WRITER_SHARE))
                    : opts.stages.rebuild;
    auto stop_decoder = [&] {
        if (p.depth == 1) return;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            p.stop = true;
        }
        p.changed.notify_all();
        pthread_join(decoder, nullptr);
    };

    auto* window = static_cast<unsigned char*>(xmalloc(OUTPUT_WINDOW));
    uint64_t csv_len = 0;
    for (uint64_t i = 0; i < n; ++i) {
        Slot* s = &p.slots[i % static_cast<uint64_t>(p.depth)];
        if (p.depth == 1) {
            decode_one(&p, i, s);
        } else {
            {
                std::unique_lock<std::mutex> hold(p.lock);
                p.changed.wait(hold, [&] { return p.decoded_count > i; });
            }
            finish_one(&p, i, s);
        }
        if (s->status != DECODE_OK) {
            stop_decoder();
            if (s->status == MEMBER_READ_FAILED) fail_fatal("cannot read %s", in_path);
            if (out != nullptr) output_discard(out);
            fail_unpacked(in_path, s->status, s->r.header, s->r.decoded, s->plan ? s->plan->csv_len : 0, s->r.message);
        }
        if (out != nullptr) {
            ByteSink sink = output_sink(out, window);
            if (colt1_rebuild_threaded(&*s->plan, &sink, std::min(writer_threads, s->r.rebuild_threads)) != 0) {
                stop_decoder();
                fail_fatal("out of memory");
            }
        }
        csv_len += s->plan->csv_len;
        s->plan.reset();
        if (opts.progress.update != nullptr) {
            p.write_units.fetch_add(spans[i].length - s->told);
            tell_meter(&p);
        }
        {
            std::lock_guard<std::mutex> hold(p.lock);
            p.handed_back = i + 1;
        }
        p.changed.notify_all();
    }
    if (p.depth > 1) pthread_join(decoder, nullptr);
    xz_decoders_end(p.pool);
    for (Slot& s : p.slots) {
        std::free(s.text.data);
        std::free(s.bytes.data);
    }
    std::free(p.bytes.data);
    std::free(window);
    return csv_len;
}
