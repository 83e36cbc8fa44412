// Members packed back to back on one pool of block encoders
// (container/xz_blocks.h): the next member is read and transposed by the
// caller while the blocks of the one before are made, and its blocks queue
// behind them, so that the threads that the current member's last blocks
// leave idle start on the next member's first. Every member's container is
// the one member_pack makes of it (container/member_encode.h), byte for
// byte; only when the work is done differs.
//
// Who owns what: the caller owns the flow and calls it from one thread;
// a member's text belongs to the flow from member_flow_submit until its
// image is taken (the pool's workers read it, and hand its pages back);
// the images are the caller's once taken.
#pragma once

#include <cstdint>

#include "container/member_encode.h"
#include "core/bytebuf.h"

// Members submitted and not yet taken, at most.
inline constexpr int MEMBER_FLOW_DEPTH = 2;

struct XzBlockPool;
struct FlowMember;

struct MemberFlow {
    PackSettings s;
    XzBlockPool* pool = nullptr;
    FlowMember* members[MEMBER_FLOW_DEPTH] = {};
    int first = 0, count = 0; // the oldest member not taken, and how many are pending
};

// Whether members of up to `member_len` bytes of table may flow within
// s.memlimit: the encoder's threads (s.stages.encoder, lowered as
// member_pack lowers them) beside MEMBER_FLOW_DEPTH members' tables, texts
// and containers. A flow needs threads (s.stages.blocks and an encoder of 2
// or more); otherwise, and where the memory is not there, members are
// packed one at a time with member_pack, within the limit as it counts it.
bool member_flow_fits(const PackSettings& s, uint64_t member_len);

// Starts a flow with the settings of every member (s.progress is ignored:
// the progress of a member is given as it is taken). Returns 0, or -1 when
// no thread or memory can be had (nothing to end).
[[nodiscard]] int member_flow_start(MemberFlow* f, const PackSettings& s);

// Lays out the text `colt` (taken: released by the flow) of `csv_len`
// bytes of table in blocks and queues them; fewer than MEMBER_FLOW_DEPTH
// members may be pending. A text of one block is packed here, as
// member_pack packs it. Returns PACK_OK, or PACK_NO_MEMORY (nothing is
// queued, the text is released).
[[nodiscard]] int member_flow_submit(MemberFlow* f, ByteBuffer* colt, uint64_t csv_len);

// Members submitted and not yet taken.
inline int member_flow_pending(const MemberFlow& f) { return f.count; }

// The bytes of table and of COLT1 text of the oldest pending member.
void member_flow_oldest(const MemberFlow& f, uint64_t* csv_len, uint64_t* text_len);

// Waits for the oldest pending member and takes its container: *image (the
// caller's, released with free()) of *image_len bytes. `progress` is told
// on this thread as its blocks are made (start once, then shares in
// proportion to its text). Returns PACK_OK, PACK_NO_MEMORY or
// PACK_XZ_FAILED (*image null), as member_pack would for that member.
[[nodiscard]] int member_flow_take(MemberFlow* f, const PackProgress& progress, unsigned char** image,
                                   uint64_t* image_len);

// Takes and drops every pending member, stops the pool's threads and
// releases the flow.
void member_flow_end(MemberFlow* f);
