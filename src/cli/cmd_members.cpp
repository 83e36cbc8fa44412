// c, d and info on files of members (container/members.h): a table cut
// into pieces read one at a time, each compressed as c compresses a table;
// the members of a file found from its end and decoded into one output
// (cli/member_decode.h).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cmd_members.h"
#include "cli/commands.h"
#include "cli/container_run.h"
#include "cli/fatal.h"
#include "cli/input_pieces.h"
#include "cli/member_decode.h"
#include "cli/members_pipe.h"
#include "colt1/colt1.h"
#include "container/member_join.h"
#include "container/member_stream.h"
#include "container/members.h"
#include "core/memory.h"

namespace {

// Blocks of this size and more are mapped for each allocation while c
// makes members. glibc otherwise raises its mapping threshold each time a
// large block is freed, after which the encoders' buffers of each member
// (up to 32 MiB each) come from heaps that keep them: measured on 15 cores
// at preset 6 with members of 1 GiB, the peak of c on a 6 GiB table was
// 1.18 times that on a 1.5 GiB one, and 1.02 times with the threshold held.
constexpr int MEMBERS_MMAP_THRESHOLD = 1 << 20;

// The indexes are read with no limit but the file's own size, as d reads
// a whole container; memory that cannot be had is "out of memory".
constexpr uint64_t INDEX_MEMLIMIT = UINT64_MAX;

// The members of the input `r` (a regular file, read at its end, or `data`
// in memory), in *members; false when it is not a file of two or more.
bool find_members(InputReader* r, const unsigned char* data, uint64_t len, GrowArray<MemberSpan>* members) {
    const int rc = data != nullptr ? container_members_in(data, len, INDEX_MEMLIMIT, members)
                                   : container_members(XzReadAt{input_read_at, r}, len, INDEX_MEMLIMIT, members);
    if (rc == MEMBERS_READ) fail_fatal("cannot read %s", r->path);
    if (rc == MEMBERS_NO_MEMORY) fail_fatal("out of memory");
    return rc == MEMBERS_OK && members->size >= 2;
}

// Finds the members of the input *r (opened by input_reader_open): a
// regular file's from its end, anything else's after reading it whole into
// *whole (by load_input's limits). Returns whether it is a file of two or
// more members; a regular file that is not is closed again.
bool open_members(InputReader* r, GrowArray<MemberSpan>* members, InputBytes* whole) {
    if (!r->regular) {
        *whole = input_reader_whole(r);
        return find_members(r, whole->data, whole->len, members);
    }
    const bool found = find_members(r, nullptr, r->size, members);
    if (!found) input_reader_close(r);
    return found;
}

// Refuses, before any output, a file whose members do not join into one
// table (container/member_join.h). A member whose start cannot be decoded
// is left to its decoding, which reports it in file order.
void refuse_unjoined(InputReader* r, const unsigned char* data, uint64_t len, const GrowArray<MemberSpan>& members) {
    XzMemory mem{data, len};
    const XzReadAt read = data != nullptr ? XzReadAt{xz_read_memory, &mem} : XzReadAt{input_read_at, r};
    const int rc = member_join_file(read, members.data, members.size, INDEX_MEMLIMIT, false, nullptr);
    if (rc == MEMBER_JOIN_READ) fail_fatal("cannot read %s", r->path);
    if (rc == MEMBER_JOIN_NO_MEMORY) fail_fatal("out of memory");
    if (rc == MEMBER_JOIN_MIXED || rc == MEMBER_JOIN_UNENDED) fail_fatal("%s: %s", r->path, member_join_text(rc));
}

} // namespace

bool compress_members(const CommandOptions& opts, InputBytes* whole) {
    const char* in_path = opts.paths[0];
    InputReader r = input_reader_open(in_path);
    uint64_t member = opts.member_size;
    if (r.regular) {
        // A file that is one member goes the way of every table.
        const uint64_t one = member != 0 ? member : MAX_INPUT_SIZE;
        if (r.size <= one) {
            input_reader_close(&r);
            *whole = load_input(in_path);
            return false;
        }
    } else if (member == 0) {
        // A pipe tells no size: as much as one member may hold, and a byte
        // more, tells whether the table is one.
        input_reader_fill(&r, MAX_INPUT_SIZE + 1);
        if (r.at_end && r.len <= MAX_INPUT_SIZE) {
            *whole = input_reader_whole(&r);
            return false;
        }
    }
    if (member == 0) member = MEMBER_SIZE_DEFAULT;
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, MEMBERS_MMAP_THRESHOLD);
#endif

    // The table's start, not its first piece (which may be shorter).
    input_reader_fill(&r, CONTAINER_LOOK_SIZE);
    refuse_container_input(in_path, r.buf, r.len);
    // The meter needs the whole table's size, which only a file tells.
    CommandOptions o = opts;
    if (!r.regular) o.progress = ProgressHooks{};
    meter_begin(o, r.size);
    OutputFile out{};
    bool opened = false, refused = false;
    FileError open_error{};
    uint64_t done = 0, written = 0;
    MemberJoin join; // the members' rule over those made so far
    // With the threads and the memory for it, the members flow: each one's
    // blocks are queued behind those of the one before, and the next piece
    // is read and transposed while they are made (container/member_flow.h).
    MemberFlow flow{};
    const bool flowing = flow_pack_start(o, member, &flow);
    uint64_t taken = 0; // bytes of table of the members taken from the flow
    auto write_image = [&](unsigned char* image, uint64_t image_len) {
        if (!refused) output_write(&out, image, image_len);
        std::free(image);
        written += image_len;
    };
    // The oldest member queued, written in its place.
    auto take_oldest = [&] {
        unsigned char* image = nullptr;
        uint64_t image_len = 0;
        taken += flow_pack_take(o, &flow, taken, in_path, refused ? nullptr : &out, &image, &image_len);
        write_image(image, image_len);
    };
    for (;;) {
        uint64_t n = 0;
        unsigned char* piece = input_reader_piece(&r, member, &n);
        if (n == 0 && done > 0) {
            std::free(piece);
            break;
        }
        ByteBuffer colt{};
        const char* message = nullptr;
        const int rc = member_transpose(piece, n, true, o.stages.transpose, o.memlimit, &join, &colt, &message);
        std::free(piece);
        if (rc != MEMBER_ENCODE_OK) {
            // The members before this one come first, as they would one by one.
            while (flowing && member_flow_pending(flow) > 0) take_oldest();
            if (opened && !refused) output_discard(&out);
            if (rc == MEMBER_ENCODE_NO_MEMORY) fail_fatal("out of memory");
            fail_fatal("%s: %s", in_path, message);
        }
        // The first member is accepted: the output is tried now, so that
        // the members go straight to it. An output that cannot be had is
        // told only once every member has been made, with nothing written,
        // as a table of one member tells it after its compression.
        if (!opened) {
            refused = output_try_open(opts.paths[1], opts.force, &r.meta, &out, &open_error) != 0;
            opened = true;
        }
        if (flowing) {
            flow_pack_submit(&flow, &colt, n);
            if (member_flow_pending(flow) == MEMBER_FLOW_DEPTH) take_oldest();
        } else {
            unsigned char* image = nullptr;
            uint64_t image_len = 0;
            pack_table(o, &colt, n, done, in_path, refused ? nullptr : &out, &image, &image_len);
            write_image(image, image_len);
        }
        done += n;
        if (n == 0) break; // an empty table: its one member
    }
    while (flowing && member_flow_pending(flow) > 0) take_oldest();
    if (flowing) member_flow_end(&flow);
    input_reader_close(&r);
    if (refused) fail_file(open_error);
    output_close(&out);
    meter_end(o);
    if (opts.verbose) print_compressed_sizes(opts, done, written);
    return true;
}

bool decompress_members(const CommandOptions& opts, InputBytes* whole) {
    const char* in_path = opts.paths[0];
    InputReader r = input_reader_open(in_path);
    if (decompress_long_pipe(opts, &r, MAX_INPUT_SIZE)) return true;
    GrowArray<MemberSpan> members{16};
    if (!open_members(&r, &members, whole)) {
        if (r.regular) *whole = load_input(in_path);
        return false;
    }
    // The input in memory (a pipe), or null: read at offsets.
    const unsigned char* data = r.regular ? nullptr : whole->data;
    const uint64_t m = r.regular ? r.size : whole->len;
    const FileMeta meta = r.meta;
    refuse_unjoined(&r, data, m, members);

    // The output is tried before the long decoding, so that its tables go
    // straight to it; an output that cannot be had is told only once every
    // member has been decoded and checked (with nothing written), as for
    // one container.
    OutputFile out{};
    FileError open_error{};
    const bool opened = output_try_open(opts.paths[1], opts.force, &meta, &out, &open_error) == 0;
    meter_begin(opts, m);
    const uint64_t csv_len = decode_members(opts, &r, data, members.data, members.size, opened ? &out : nullptr);
    if (data == nullptr) input_reader_close(&r);
    else release_input(whole);
    if (!opened) fail_file(open_error);
    output_close(&out);
    meter_end(opts);
    if (opts.verbose) print_decompressed_sizes(opts, m, csv_len);
    return true;
}

bool info_members(const CommandOptions& opts, InputBytes* whole) {
    const char* path = opts.paths[0];
    InputReader r = input_reader_open(path);
    GrowArray<MemberSpan> members{16};
    if (!open_members(&r, &members, whole)) {
        if (r.regular) {
            uint64_t n = 0;
            unsigned char* bytes = load_file(path, &n);
            *whole = InputBytes{bytes, n, false, FileMeta{}};
        }
        return false;
    }
    const uint64_t len = r.regular ? r.size : whole->len;
    if (r.regular) input_reader_close(&r);
    else std::free(whole->data);
    uint64_t original = 0, transposed = 0;
    bool one_preset = true;
    const ContainerHeader& first = members.data[0].header;
    for (uint64_t i = 0; i < members.size; ++i) {
        const ContainerHeader& h = members.data[i].header;
        original += h.original_size;
        transposed += h.transposed_size;
        one_preset = one_preset && h.preset == first.preset && h.extreme == first.extreme;
    }
    char preset[8] = "mixed";
    if (one_preset) std::snprintf(preset, sizeof preset, "%d%s", first.preset, first.extreme ? "e" : "");
    std::printf("%s: NARVO v1, %llu members, original %llu bytes, transposed %llu bytes, xz preset %s, container "
                "%llu bytes\n",
                path, static_cast<unsigned long long>(members.size), static_cast<unsigned long long>(original),
                static_cast<unsigned long long>(transposed), preset, static_cast<unsigned long long>(len));
    return true;
}
