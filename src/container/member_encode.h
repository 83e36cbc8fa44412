// The encode stage of one member: a piece of a table (or a whole table,
// which is one member) transposed into its COLT1 text, checked against the
// members before it, laid out in blocks and packed into a container. The
// program's c (files and pipes), the library's one-shot calls and its
// member streams all make their containers here, so that a member's bytes
// are the same from every front end. Nothing here prints or touches files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/container.h"
#include "container/member_join.h"
#include "container/thread_plan.h"
#include "core/bytebuf.h"

// Outcomes of the encode stage and of the member encoder (member_stream.h).
enum MemberEncodeStatus {
    MEMBER_ENCODE_OK = 0,
    MEMBER_ENCODE_NO_MEMORY = 1,
    MEMBER_ENCODE_TOO_LARGE = 2,    // a piece of more than MEMBER_PIECE_MAX bytes: "bad size"
    MEMBER_ENCODE_CSV = 3,          // the transpose refused a piece, or the pieces' line ends differ (message)
    MEMBER_ENCODE_IS_CONTAINER = 4, // the table starts as a container does
    MEMBER_ENCODE_COMPRESS = 5,     // liblzma's encoder failed
};

// How far a member's .xz stage has got, for a caller that shows it.
struct PackProgress {
    // Once the block layout is known, before liblzma starts: how many
    // threads have blocks to work on (at least 1).
    void (*start)(void* ctx, int busy) = nullptr;
    // Now and then: the share (0 to 1) of the stage's time that is done.
    // With several threads the share follows a layout of the blocks on the
    // threads (container/work_clock.h), so that it rises evenly in time.
    void (*update)(void* ctx, double share) = nullptr;
    void* ctx = nullptr;
};

// How members are made: the same settings give the same bytes, whatever
// `stages` says beyond its `blocks` flag.
struct PackSettings {
    int preset = 6;                 // 0..9
    int extreme = 0;                // 0 or 1
    StageThreads stages;            // the threads of each stage (container/thread_plan.h)
    uint64_t memlimit = UINT64_MAX; // what the text, the container and the encoder may take together
    PackProgress progress;
};

// The highest xz preset; the presets are 0 to it.
inline constexpr int PACK_PRESET_MAX = 9;

// The xz preset value of `preset` with LZMA_PRESET_EXTREME or'ed in when
// `extreme` is set.
uint32_t pack_preset(int preset, int extreme);

// Transposes the `n` bytes of `piece` into its COLT1 text (*colt, passed
// empty) on `threads` threads within `memlimit`, as colt1_encode does. With
// `release`, `piece` is a writable heap buffer or mapping of the caller's
// whose pages are given back as the transpose goes (colt1_encode_releasing);
// the caller still frees it. Without, `piece` is only read. `*join` is the
// members' rule over the members before this one (container/member_join.h;
// MemberJoin{} for the first) and takes this one: a text that does not join
// them is refused as the readers refuse such a file (MSG_MIXED_ENDINGS for
// rows that end the other way, as the transpose refuses a table whose rows
// end both ways). Returns MEMBER_ENCODE_OK, MEMBER_ENCODE_NO_MEMORY or
// MEMBER_ENCODE_CSV with *message the transpose's or the rule's text;
// *colt is empty on failure.
int member_transpose(const unsigned char* piece, uint64_t n, bool release, int threads, uint64_t memlimit,
                     MemberJoin* join, ByteBuffer* colt, const char** message);

// Packs the COLT1 text `colt` (released here, whatever the outcome) of
// `csv_len` bytes of table into one container: the block layout for the
// preset when s.stages.blocks, liblzma's encoder on s.stages.encoder
// threads or as many of them as fit (encoder_threads_within; the bytes are
// the same), all within s.memlimit. Into the caller's `cap` bytes at `dst`
// (*image null) when `dst` is not null and `cap` holds any outcome
// (container_pack_bound); otherwise into a new heap buffer *image, released
// by the caller with free(). Returns PACK_OK with *image_len set,
// PACK_NO_MEMORY or PACK_XZ_FAILED.
[[nodiscard]] int member_pack(ByteBuffer* colt, uint64_t csv_len, const PackSettings& s, unsigned char* dst,
                              size_t cap, unsigned char** image, uint64_t* image_len);
