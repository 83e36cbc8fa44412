// The stages of c and d on one container as the program runs them
// (container_stages.cpp): the commands on one container run them once, the
// commands on files of members once per member.
#pragma once

#include <cstdint>

#include "cli/fileio.h"
#include "cli/options.h"
#include "container/container.h"
#include "container/member_flow.h"
#include "core/bytebuf.h"

// The meter of c and d covers the whole command, from the input to the
// output in place: begun once with the whole input's size, ended once.
void meter_begin(const CommandOptions& opts, uint64_t total);
void meter_end(const CommandOptions& opts);

// The -v lines of c (`n` bytes of table, `written` of container) and d (`m`
// bytes of container, `csv_len` of table).
void print_compressed_sizes(const CommandOptions& opts, uint64_t n, uint64_t written);
void print_decompressed_sizes(const CommandOptions& opts, uint64_t m, uint64_t csv_len);

// Compresses the COLT1 text `colt` (released here) of `n` bytes of table
// into a container image (*image, released by the caller with free(), of
// *image_len bytes), as c does with opts' preset and threads; the meter
// moves through its units [at, at + n). A failure ends the process ("out of
// memory", or "<in_path>: xz compression failed" after dropping `out`,
// when it is not null).
void pack_table(const CommandOptions& opts, ByteBuffer* colt, uint64_t n, uint64_t at, const char* in_path,
                OutputFile* out, unsigned char** image, uint64_t* image_len);

// Members packed back to back (container/member_flow.h) as c packs them
// one by one with pack_table: the same containers, the same meter and
// failures. flow_pack_start starts a flow for members of up to `member_len`
// bytes of table when it fits opts' threads and memory limit, and returns
// whether it did (otherwise the members go through pack_table).
// flow_pack_submit queues a text (released by the flow; "out of memory"
// ends the process); flow_pack_take waits for the oldest member queued,
// whose meter units start at `at`, and returns its bytes of table.
bool flow_pack_start(const CommandOptions& opts, uint64_t member_len, MemberFlow* flow);
void flow_pack_submit(MemberFlow* flow, ByteBuffer* colt, uint64_t n);
uint64_t flow_pack_take(const CommandOptions& opts, MemberFlow* flow, uint64_t at, const char* in_path,
                        OutputFile* out, unsigned char** image, uint64_t* image_len);

// The decode stage (member_unpack) of the `m` container bytes `data` as d
// runs it with opts' threads and memory limit; the meter moves through its
// units [at, at + m) as the stream is decoded.
int unpack_member(const CommandOptions& opts, const unsigned char* data, uint64_t m, uint64_t at, Room* text,
                  Colt1Plan* plan, UnpackResult* r);

// The settings of d's decoder as unpack_member has them (threads, memory
// limit), without the meter: for members decoded on a pool of decoders.
XzSettings unpack_xz(const CommandOptions& opts);

// Ends the process as d does for the failed outcome `status` of the
// container read from `in_path` (container_status_text's values).
[[noreturn]] void fail_unpacked(const char* in_path, int status, const ContainerHeader& h, uint64_t decoded,
                                uint64_t rebuilt, const char* message);
