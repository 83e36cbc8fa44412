// The c, d and info commands: CSV -> COLT1 -> one .xz stream behind the
// container header, and back; the header shown.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "cli/cmd_members.h"
#include "cli/container_run.h"
#include "cli/fatal.h"
#include "cli/fileio.h"
#include "colt1/colt1.h"
#include "container/container.h"
#include "container/member_encode.h"
#include "core/memory.h"

int run_compress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    const char* out_path = opts.paths[1];
    InputBytes csv{};
    if (compress_members(opts, &csv)) return 0;
    const uint64_t n = csv.len;
    refuse_container_input(in_path, csv.data, n);
    // A large input is mapped, not read: the transpose reads it, so the
    // meter counts it from here.
    meter_begin(opts, n);

    ByteBuffer colt{};
    const char* message = nullptr;
    MemberJoin join;
    if (const int rc = member_transpose(csv.data, n, true, opts.stages.transpose, opts.memlimit, &join, &colt,
                                        &message);
        rc != MEMBER_ENCODE_OK) {
        release_input(&csv);
        if (rc == MEMBER_ENCODE_NO_MEMORY) fail_fatal("out of memory");
        fail_fatal("%s: %s", in_path, message);
    }
    // From here on the COLT1 text is all that is needed.
    const FileMeta meta = csv.meta;
    release_input(&csv);
    unsigned char* image = nullptr;
    uint64_t image_len = 0;
    pack_table(opts, &colt, n, 0, in_path, nullptr, &image, &image_len);
    // The whole container exists: only now is the output looked at, so that
    // every failure of the input and of the compression is told before an
    // existing name or a folder that takes no file.
    OutputFile out = output_open(out_path, opts.force, &meta);
    output_write(&out, image, image_len);
    output_close(&out);
    meter_end(opts);
    if (opts.verbose) print_compressed_sizes(opts, n, image_len);
    std::free(image);
    return 0;
}

int run_decompress(const CommandOptions& opts) {
    const char* in_path = opts.paths[0];
    InputBytes in{};
    if (decompress_members(opts, &in)) return 0;
    const unsigned char* data = in.data;
    const uint64_t m = in.len;
    const FileMeta meta = in.meta;
    meter_begin(opts, m);
    Room text;
    Colt1Plan plan;
    UnpackResult r;
    const int status = unpack_member(opts, data, m, 0, &text, &plan, &r);
    // The container bytes are not needed once the text is checked.
    release_input(&in);
    if (status != DECODE_OK) fail_unpacked(in_path, status, r.header, r.decoded, plan.csv_len, r.message);
    // Every check of the input has passed and the exact length is known:
    // only now is the output looked at, and the CSV goes to it in pieces as
    // it is rebuilt.
    OutputFile out = output_open(opts.paths[1], opts.force, &meta);
    write_rebuilt(&plan, &out, r.rebuild_threads);
    meter_end(opts);
    if (opts.verbose) print_decompressed_sizes(opts, m, plan.csv_len);
    std::free(text.data);
    return 0;
}

int run_info(const CommandOptions& opts) {
    const char* path = opts.paths[0];
    InputBytes whole{};
    if (info_members(opts, &whole)) return 0;
    unsigned char* data = whole.data;
    const uint64_t len = whole.len;
    ContainerHeader h{};
    if (parse_container_header(data, len, &h) != 0) {
        std::free(data);
        fail_fatal("%s: %s", path, MSG_NOT_CONTAINER);
    }
    std::printf("%s: NARVO v1, original %llu bytes, transposed %llu bytes, xz preset %d%s, container %zu bytes\n", path,
                static_cast<unsigned long long>(h.original_size), static_cast<unsigned long long>(h.transposed_size),
                h.preset, h.extreme ? "e" : "", static_cast<size_t>(len));
    std::free(data);
    return 0;
}
