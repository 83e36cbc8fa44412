// A file of members: containers back to back, each holding a piece of one
// table that ends after a line end (the last piece ends where the table
// ends). Decoding the members in order and joining their tables gives the
// whole table; a file of one member is a plain container.
//
// Members are found from the end of the file without decoding any: the last
// 12 bytes are the last stream's footer, its index gives the stream's start
// (xz_index.h), the 26 bytes before that are its member's header, whose
// transposed size must be the index's uncompressed size; the same again
// before that header, until offset 0 is reached exactly. Nothing here prints
// or touches files; the bytes come through the caller's reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/container.h"
#include "container/xz_index.h"
#include "core/growarray.h"

// Where one member lies and what its header says.
struct MemberSpan {
    uint64_t offset;        // of its header in the file
    uint64_t length;        // header and stream
    ContainerHeader header; // original_size is the length of its piece of the table
};

enum MembersStatus {
    MEMBERS_OK = 0,
    MEMBERS_NOT_MEMBERS = 1, // the walk failed: not a sequence of whole containers
    MEMBERS_NO_MEMORY = 2,   // an index or the list could not be had
    MEMBERS_READ = 3,        // the reader failed
};

// Walks the `file_len` bytes of the source from the end as the top of this
// file says and appends its members to `out` (passed empty), first member
// first. Each stream's index is decoded with at most `memlimit` bytes.
// Returns MEMBERS_OK (at least one member), or another status with `out`
// emptied. A single container gives one member; an empty file, an appended
// byte, stream padding, a damaged footer or index, a member that is not a
// container, or a header whose transposed size differs from its stream's
// index all give MEMBERS_NOT_MEMBERS.
int container_members(const XzReadAt& read, uint64_t file_len, uint64_t memlimit, GrowArray<MemberSpan>* out);

// container_members for `len` bytes in memory.
int container_members_in(const unsigned char* data, uint64_t len, uint64_t memlimit, GrowArray<MemberSpan>* out);

// The most members a decoder holds at once: one whose table is being
// written while the blocks of the ones after it are decoded. Beyond the one
// written, members are held ahead up to about MEMBERS_LOOK_AHEAD bytes of
// text. Measured on 15 cores, d to /dev/null: a 1 GiB table in members of
// 64 MiB took 1.04 s with one member ahead, 0.76 s with two and 0.60 s with
// three (one member of 1 GiB: 0.66 s); a 3 GiB table in members of 256 MiB
// 2.3 s with one ahead (457 MiB) and 1.9 s with two (732 MiB; xz -d -T0
// 2.2 to 2.4 s and 755 to 824 MiB).
inline constexpr int MEMBERS_IN_FLIGHT_MAX = 4;
inline constexpr uint64_t MEMBERS_LOOK_AHEAD = uint64_t{512} << 20;

// How many of the `n` members `spans` (in file order) a decoder within
// `memlimit` bytes holds at once, from their headers and spans alone: the
// most, up to MEMBERS_IN_FLIGHT_MAX, `n` and one more than the members of
// the largest transposed size in MEMBERS_LOOK_AHEAD bytes, whose texts of the largest
// transposed size, with (when `containers_read`: each member's container
// is read into a buffer of its own) as many buffers of the longest
// container, take at most half of memlimit, the other half being left to
// the decoders and the rebuild's tables, which are known only once a text
// is decoded; 1 when not even two fit, one member after another. Fewer than
// two members: 1.
int members_in_flight(const MemberSpan* spans, uint64_t n, uint64_t memlimit, bool containers_read);

// The cut rule, on the table's bytes alone: a member's piece ends at the
// first LF at or after `member_size` (at least 1) bytes from its start, that
// is, it is the shortest run of at least `member_size` bytes that ends with
// an LF; without such an LF it runs to the end of the table. Given the
// `len` bytes of the table from a member's start (the first `scanned`
// already looked at without an LF at or past member_size - 1, so that a
// caller filling a buffer scans each byte once), returns the piece's length,
// or 0 when the cut is not among these bytes: more of the table is needed,
// or, at the table's end, the piece is all `len` bytes.
uint64_t member_cut(const unsigned char* data, uint64_t len, uint64_t scanned, uint64_t member_size);
