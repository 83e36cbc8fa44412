// The C interface against the program: every call gives the bytes, fields,
// verdicts and messages that the narvo binary of the same build gives for
// the same input, options and thread count.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "narvo.h"

namespace {

// ---- the program, run on files in a scratch folder ----

struct ProgramRun {
    // Keeps -1 where the shell did not exit normally; a real exit status lies in 0 to 255, so the
    // two cannot be confused.
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// A file that cannot be opened gives an empty string and no error, so a missing output shows up
// only in the comparison made with it.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// ASSERT_TRUE returns from this helper alone: the test is marked as failed, but its caller goes on
// to the next statement. That is also why the helper has to return void.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

// Owns one temporary folder from construction to destruction. Copies are deleted because two
// owners would each remove the same folder. If mkdtemp fails, dir_ stays empty and the destructor
// runs no rm.
class Scratch {
  public:
    Scratch() {
        // mkdtemp replaces the X characters in place and returns the same array, so the template
        // must be a writable local and the name is copied into dir_ before the constructor ends.
        char tmpl[] = "/tmp/narvo_api_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (d != nullptr) dir_ = d;
    }
    ~Scratch() {
        if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Runs `narvo args...` with NARVO_THREADS=threads and no meter.
ProgramRun run_narvo(const std::vector<std::string>& args, int threads, const Scratch& s) {
    // Both streams go to fixed names, so every run in the same folder overwrites the one before;
    // the contents are read into the returned record first. Arguments are put in single quotes
    // without escaping, which means that none may hold a single quote itself.
    const std::string out = s.path("stdout"), err = s.path("stderr");
    std::string cmd = "NARVO_PROGRESS=0 NARVO_THREADS=" + std::to_string(threads) + " '" NARVO_BIN "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " >'" + out + "' 2>'" + err + "'";
    ProgramRun r;
    const int w = std::system(cmd.c_str());
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// A generated table of about `bytes` bytes (see bench/gencsv).
std::string gencsv(uint64_t bytes, int seed, const char* option, const Scratch& s) {
    // Every call writes the same gen.csv, so the table is returned as a string and does not depend
    // on the file afterwards. A generator that exits with anything but 0 gives an empty string,
    // the only sign of its failure.
    const std::string path = s.path("gen.csv");
    std::string cmd = "'" NARVO_GENCSV "' " + std::to_string(bytes) + " " + std::to_string(seed);
    if (option != nullptr) cmd += std::string(" ") + option;
    cmd += " >'" + path + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(path);
}

// ---- the library's results as strings ----

std::string text(const narvo_buffer& b) {
    // The size is tested first, so the pointer of an empty result is not used at all.
    return b.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data), b.size);
}

// What one library call gave, copied out so that it outlives the library's buffer. The code is
// held twice, as the call returned it and as the call wrote it in the error record, and the
// failure tests compare both with the expected one.
struct Result {
    int rc;
    std::string bytes;
    narvo_error err;
};

// Contexts that free themselves; `memlimit` 0 is none.
struct Cctx {
    // A member initialiser runs before the constructor's body, so the context exists when the
    // parameters are set on it.
    narvo_cctx* ctx = narvo_cctx_create();
    Cctx(int preset, int extreme, int threads, long long memlimit = 0) {
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
        // used in a constructor. A failure is recorded and the remaining settings are still tried.
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(narvo_cctx_set(ctx, NARVO_PARAM_PRESET, preset), NARVO_OK);
        EXPECT_EQ(narvo_cctx_set(ctx, NARVO_PARAM_EXTREME, extreme), NARVO_OK);
        EXPECT_EQ(narvo_cctx_set(ctx, NARVO_PARAM_THREADS, threads), NARVO_OK);
        EXPECT_EQ(narvo_cctx_set(ctx, NARVO_PARAM_MEMLIMIT, memlimit), NARVO_OK);
    }
    ~Cctx() { narvo_cctx_free(ctx); }
    // A copy would free the same context a second time.
    Cctx(const Cctx&) = delete;
    Cctx& operator=(const Cctx&) = delete;
};

// The counterpart for decompression. It has only the thread count and the memory limit to set,
// since a decompression context refuses the preset and the extreme flag.
struct Dctx {
    narvo_dctx* ctx = narvo_dctx_create();
    explicit Dctx(int threads, long long memlimit = 0) {
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(narvo_dctx_set(ctx, NARVO_PARAM_THREADS, threads), NARVO_OK);
        EXPECT_EQ(narvo_dctx_set(ctx, NARVO_PARAM_MEMLIMIT, memlimit), NARVO_OK);
    }
    ~Dctx() { narvo_dctx_free(ctx); }
    Dctx(const Dctx&) = delete;
    Dctx& operator=(const Dctx&) = delete;
};

// A library-allocated result as a string.
template <typename Call>
Result into_string(Call call) {
    // The callable gets the address of an empty buffer and of the error record, and returns the
    // code. The bytes are copied before narvo_free gives the buffer back. In between, a failed
    // call is held to leaving the buffer null and empty, so every test that goes through here
    // checks that as well.
    Result r{};
    narvo_buffer out{nullptr, 0};
    r.rc = call(&out, &r.err);
    r.bytes = text(out);
    EXPECT_TRUE(r.rc == NARVO_OK || (out.data == nullptr && out.size == 0)) << "a failed call left a result";
    narvo_free(&out);
    return r;
}

// A result written into a caller's buffer of `cap` bytes.
template <typename Call>
Result into_buffer(size_t cap, Call call) {
    // The length starts at SIZE_MAX, so a call that forgets to set it is caught either way: on
    // success it is above `cap`, on failure it is not 0. With a `cap` of 0 the string still has a
    // valid data pointer, so the call sees an empty room and not a null one.
    Result r{};
    std::string room(cap, '\xAA');
    size_t written = SIZE_MAX;
    r.rc = call(room.data(), cap, &written, &r.err);
    if (r.rc == NARVO_OK) {
        EXPECT_LE(written, cap);
        r.bytes = room.substr(0, written);
    } else {
        EXPECT_EQ(written, 0u) << "a failed call gave a length";
    }
    return r;
}

// Each call gets a context of its own, so no setting carries over from one call to the next.
Result compress(const std::string& csv, int preset, int extreme, int threads, long long memlimit = 0) {
    Cctx c(preset, extreme, threads, memlimit);
    return into_string([&](narvo_buffer* out, narvo_error* err) {
        return narvo_compress(c.ctx, csv.data(), csv.size(), out, err);
    });
}

// Sets no memory limit. `cap` is the exact room offered, which lets a test ask for the bound, the
// exact size or one byte less.
Result compress_into(const std::string& csv, int preset, int extreme, int threads, size_t cap) {
    Cctx c(preset, extreme, threads);
    return into_buffer(cap, [&](void* dst, size_t n, size_t* written, narvo_error* err) {
        return narvo_compress_into(c.ctx, csv.data(), csv.size(), dst, n, written, err);
    });
}

Result decompress(const std::string& container, int threads, long long memlimit = 0) {
    Dctx d(threads, memlimit);
    return into_string([&](narvo_buffer* out, narvo_error* err) {
        return narvo_decompress(d.ctx, container.data(), container.size(), out, err);
    });
}

Result decompress_into(const std::string& container, int threads, size_t cap, long long memlimit = 0) {
    Dctx d(threads, memlimit);
    return into_buffer(cap, [&](void* dst, size_t n, size_t* written, narvo_error* err) {
        return narvo_decompress_into(d.ctx, container.data(), container.size(), dst, n, written, err);
    });
}

Result colt1_encode(const std::string& csv, long long memlimit = 0) {
    // Preset 6, not extreme and one thread are the defaults of a context, so the memory limit is
    // the only thing that varies between calls.
    Cctx c(6, 0, 1, memlimit);
    return into_string([&](narvo_buffer* out, narvo_error* err) {
        return narvo_colt1_encode(c.ctx, csv.data(), csv.size(), out, err);
    });
}

Result colt1_decode(const std::string& colt, int threads, long long memlimit = 0) {
    Dctx d(threads, memlimit);
    return into_string([&](narvo_buffer* out, narvo_error* err) {
        return narvo_colt1_decode(d.ctx, colt.data(), colt.size(), out, err);
    });
}

Result check(const std::string& csv, long long memlimit = 0) {
    // A check gives a verdict and no bytes. It therefore skips into_string, and `bytes` in the
    // result stays empty.
    Cctx c(6, 0, 1, memlimit);
    Result r{};
    r.rc = narvo_check(c.ctx, csv.data(), csv.size(), &r.err);
    return r;
}

narvo_info read_info(const std::string& container, int* rc, narvo_error* err) {
    narvo_info info{};
    // The caller has to tell the size of its record before the call; the library refuses one that
    // is too small, and a zeroed record would be.
    info.size = sizeof info;
    *rc = narvo_read_info(container.data(), container.size(), &info, err);
    return info;
}

// The 26 header bytes with sizes least significant byte first.
std::string header(uint64_t original, uint64_t transposed, int preset, int extreme) {
    // The layout is 8 bytes of magic, two sizes of 8 bytes, the preset and the extreme flag, 26 in
    // all. The original size thus starts at offset 8, the transposed size at 16, the preset is at
    // 24 and the flag at 25; tests below patch bytes at these offsets. A size of 678 (0x2A6) is
    // written as A6 02 followed by six zero bytes.
    std::string h = "NARVO001";
    for (uint64_t v : {original, transposed})
        for (int i = 0; i < 8; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    h += static_cast<char>(preset);
    h += static_cast<char>(extreme);
    return h;
}

// A container around any text: `text` in one .xz stream with a CRC64
// check, behind a header that announces the sizes given.
std::string container_of(const std::string& text, uint64_t original, uint64_t transposed) {
    // The room is liblzma's worst case for this input size, and `pos` then tells how much of it
    // the stream took. The two sizes in the header come from the caller and are not derived from
    // the text, so a test can announce false ones.
    std::string xz(lzma_stream_buffer_bound(text.size()), '\0');
    size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                text.size(), reinterpret_cast<uint8_t*>(xz.data()), &pos, xz.size()) != LZMA_OK)
        return {};
    xz.resize(pos);
    return header(original, transposed, 6, 0) + xz;
}

// ---- same bytes as the program ----

struct SameCase {
    const char* name;
    // Only an approximate target for the generator, since the comparisons use the length of the
    // table it really gave.
    uint64_t bytes; // of the generated table; 0: the empty table
    const char* option;
    int preset;
    int extreme;
    int threads;
};

// Small tables, one block at every preset; tables of many blocks at the
// presets whose blocks are small enough (0 and 1: from 256 KiB and 1 MiB,
// 6: from 5 MiB); each thread count of NARVO_THREADS.
const SameCase SAME_CASES[] = {
    {"empty_p6_t1", 0, nullptr, 6, 0, 1},
    {"empty_p6_t2", 0, nullptr, 6, 0, 2},
    {"small_p0_t1", 40000, nullptr, 0, 0, 1},
    {"small_p1_t2", 40000, nullptr, 1, 0, 2},
    {"small_p6_t1", 40000, nullptr, 6, 0, 1},
    {"small_p6_t0", 40000, nullptr, 6, 0, 0},
    {"small_p9_t2", 40000, nullptr, 9, 0, 2},
    {"small_p6e_t1", 40000, nullptr, 6, 1, 1},
    {"small_p9e_t0", 40000, nullptr, 9, 1, 0},
    {"crlf_p6_t2", 300000, "crlf", 6, 0, 2},
    {"blocks_p0_t2", 3000000, nullptr, 0, 0, 2},
    {"blocks_p1_t0", 3000000, nullptr, 1, 0, 0},
    {"blocks_p1e_t2", 3000000, nullptr, 1, 1, 2},
    {"blocks_p1_t1", 3000000, nullptr, 1, 0, 1},
    {"wide_p1_t2", 3000000, "wide", 1, 0, 2},
    {"blocks_p6_t2", 12000000, nullptr, 6, 0, 2},
};

// Holds no state: each row of SAME_CASES becomes a test of its own, with its own scratch folder.
class SameAsProgram : public ::testing::TestWithParam<SameCase> {};

// On the way in, the files the program writes are the reference: container, info line and COLT1
// text must equal the library's. On the way back the reference is the table itself, so a fault
// shared by program and library would still show.
TEST_P(SameAsProgram, CompressDecompressInfoAndColt1) {
    const SameCase& c = GetParam();
    Scratch s;
    const std::string csv = c.bytes == 0 ? std::string() : gencsv(c.bytes, 7, c.option, s);
    // Holds in both directions: a case that asks for bytes must have got some, and the empty case
    // must be empty. Without it a failed generator would turn every case into a test of the empty
    // table.
    ASSERT_EQ(csv.empty(), c.bytes == 0) << c.name << ": gencsv gave no table";
    const std::string in = s.path("in.csv"), packed = s.path("in.narvo"), colt = s.path("in.colt1");
    write_file(in, csv);

    std::vector<std::string> args{"c"};
    // Preset 6 is not passed on, so those cases also hold the program's default to 6.
    if (c.preset != 6) args.insert(args.end(), {"-p", std::to_string(c.preset)});
    if (c.extreme != 0) args.push_back("-e");
    args.insert(args.end(), {in, packed});
    const ProgramRun prog = run_narvo(args, c.threads, s);
    ASSERT_EQ(prog.status, 0) << c.name << ": narvo c: " << prog.err;
    const std::string expected = read_file(packed);

    const Result lib = compress(csv, c.preset, c.extreme, c.threads);
    ASSERT_EQ(lib.rc, NARVO_OK) << c.name << ": " << lib.err.message;
    // The lengths are compared first because they print as two readable numbers. The contents are
    // compared inside EXPECT_TRUE, which keeps megabytes of binary out of the log when they
    // differ.
    ASSERT_EQ(lib.bytes.size(), expected.size()) << c.name << ": container length differs from narvo c";
    EXPECT_TRUE(lib.bytes == expected) << c.name << ": container bytes differ from narvo c";

    // Into a buffer of the bound, and one of the container's exact size.
    const size_t bound = narvo_compress_bound(csv.data(), csv.size());
    EXPECT_GE(bound, expected.size()) << c.name;
    // The exact size is the least room that can hold the container, so success there shows that
    // the call needs none of the slack that the bound allows.
    for (size_t cap : {bound, expected.size()}) {
        const Result into = compress_into(csv, c.preset, c.extreme, c.threads, cap);
        ASSERT_EQ(into.rc, NARVO_OK) << c.name << ", room " << cap << ": " << into.err.message;
        EXPECT_TRUE(into.bytes == expected) << c.name << ", room " << cap << ": differs from narvo c";
    }

    const Result back = decompress(lib.bytes, c.threads);
    ASSERT_EQ(back.rc, NARVO_OK) << c.name << ": " << back.err.message;
    // The decompressed bytes come from the library's own container, which was just shown to be
    // equal to the program's.
    EXPECT_TRUE(back.bytes == csv) << c.name << ": decompress did not give the table back";
    uint64_t size = 0;
    narvo_error err{};
    ASSERT_EQ(narvo_decompressed_size(lib.bytes.data(), lib.bytes.size(), &size, &err), NARVO_OK) << err.message;
    EXPECT_EQ(size, csv.size()) << c.name;
    // The exact size (rebuilt through a window) and room to spare (in place).
    for (size_t cap : {csv.size(), csv.size() + 2, csv.size() + 100}) {
        const Result into = decompress_into(lib.bytes, c.threads, cap);
        ASSERT_EQ(into.rc, NARVO_OK) << c.name << ", room " << cap << ": " << into.err.message;
        EXPECT_TRUE(into.bytes == csv) << c.name << ", room " << cap << ": not the table";
    }

    int rc = 0;
    const narvo_info info = read_info(lib.bytes, &rc, &err);
    ASSERT_EQ(rc, NARVO_OK) << c.name << ": " << err.message;
    const ProgramRun shown = run_narvo({"info", packed}, 1, s);
    char line[512];
    // The expected line is built from the library's record, so one comparison checks that program
    // and library read the same four fields. An \"e\" follows the preset when the extreme flag is
    // set, for instance 6e.
    std::snprintf(line, sizeof line,
                  "%s: NARVO v1, original %llu bytes, transposed %llu bytes, xz preset %d%s, container %llu bytes\n",
                  packed.c_str(), static_cast<unsigned long long>(info.original_size),
                  static_cast<unsigned long long>(info.transposed_size), info.preset, info.extreme ? "e" : "",
                  static_cast<unsigned long long>(info.container_size));
    EXPECT_EQ(shown.out, line) << c.name;
    EXPECT_EQ(info.original_size, csv.size()) << c.name;
    EXPECT_EQ(info.container_size, lib.bytes.size()) << c.name;

    // The COLT1 text of raw-enc, and back as raw-dec gives it.
    const ProgramRun raw = run_narvo({"raw-enc", in, colt}, 1, s);
    ASSERT_EQ(raw.status, 0) << c.name << ": narvo raw-enc: " << raw.err;
    const Result enc = colt1_encode(csv);
    ASSERT_EQ(enc.rc, NARVO_OK) << c.name << ": " << enc.err.message;
    EXPECT_TRUE(enc.bytes == read_file(colt)) << c.name << ": COLT1 text differs from narvo raw-enc";
    // Ties the two halves together: the size that the header calls transposed is the length of the
    // COLT1 text.
    EXPECT_EQ(enc.bytes.size(), info.transposed_size) << c.name;
    const Result dec = colt1_decode(enc.bytes, c.threads);
    ASSERT_EQ(dec.rc, NARVO_OK) << c.name << ": " << dec.err.message;
    EXPECT_TRUE(dec.bytes == csv) << c.name << ": COLT1 decode did not give the table back";
}

// The last argument names each test after its case, so the names must be unique within the table
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(Tables, SameAsProgram, ::testing::ValuesIn(SAME_CASES),
                         [](const ::testing::TestParamInfo<SameCase>& i) { return std::string(i.param.name); });

// ---- failures: the program's message and a code ----

enum class Call { Compress, Decompress, Check, Colt1Encode, Colt1Decode };

// A failing call of `call`'s kind; the decompression into a library
// buffer (`into` false) or a caller's buffer of ample room.
Result run_call(Call call, const std::string& in, bool into) {
    // Only compression and decompression have a form that writes into the caller's buffer; for the
    // other three kinds `into` changes nothing and the same call is simply made again. The room of
    // 65536 bytes is far above these small tables, so no expected failure can be hidden by one
    // about the room.
    switch (call) {
    case Call::Compress: return into ? compress_into(in, 6, 0, 1, 1 << 16) : compress(in, 6, 0, 1);
    case Call::Decompress: return into ? decompress_into(in, 2, 1 << 16) : decompress(in, 2);
    case Call::Check: return check(in);
    case Call::Colt1Encode: return colt1_encode(in);
    case Call::Colt1Decode: return colt1_decode(in, 2);
    }
    // Reached only by a value outside the enum. The switch has no default label, so a compiler can
    // warn when a new kind is added without its case.
    return Result{};
}

struct FailCase {
    const char* name;
    Call call;
    std::string input;
    int code;
    // Empty where no wording is fixed here; the library's message is then held only against the
    // program's.
    std::string message;
};

// 26 bytes with LF endings. The quoted field with a comma in it makes the fixtures pass through
// quoting as well.
const std::string GOOD_CSV = "id,name\n1,ann\n2,\"bob, jr\"\n";
// The first row ends with CR LF and the second with LF.
const std::string MIXED = "a,b\r\n1,2\n";
// The newline stands between quotes, so it belongs to a field and does not end a row.
const std::string RAW_NEWLINE = "a,b\n\"x\ny\",2\n";
const std::string MSG_MIXED =
    "mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them";
const std::string MSG_RAW_NEWLINE =
    "field contains a raw newline (embedded newlines in quoted fields are not supported by the COLT1 transpose)";

std::string good_container() { return compress(GOOD_CSV, 6, 0, 1).bytes; }
std::string good_colt1() { return colt1_encode(GOOD_CSV).bytes; }

std::string with_byte(std::string s, size_t at, char c) {
    // The string is a copy, so the fixture it came from stays whole for the next case. `at` must
    // be below its size.
    s[at] = c;
    return s;
}

std::vector<FailCase> fail_cases() {
    const std::string box = good_container();
    const std::string colt = good_colt1();
    const uint64_t t = colt.size(), n = GOOD_CSV.size();
    // The stream without its header, so that headers with false sizes can be put in front of a
    // stream that is itself in order.
    const std::string stream = box.substr(NARVO_HEADER_SIZE);
    const std::string bad_text = "COLT1 x\n";
    // The claims that are one too high, as the messages print them: GOOD_CSV has 26 bytes, so its
    // case must say that the header says 27 and 26 were got.
    const std::string t1 = std::to_string(t + 1), n1 = std::to_string(n + 1);
    // The two false transposed sizes fail differently: one below the real text is a corrupt
    // stream, one above it a mismatch that names both numbers. In the header cases, offset 24 is
    // the preset, where 10 is one past the highest, and 25 bytes are one short of a header. The
    // damaged stream differs from the good one in a single bit.
    return {
        {"bad_magic", Call::Decompress, with_byte(box, 0, 'M'), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
        {"bad_preset_byte", Call::Decompress, with_byte(box, 24, 10), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
        {"short_header", Call::Decompress, box.substr(0, 25), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
        {"empty_container", Call::Decompress, "", NARVO_ERROR_HEADER, "not an NARVO file (bad magic/header)"},
        {"truncated_stream", Call::Decompress, box.substr(0, box.size() - 1), NARVO_ERROR_CORRUPT,
         "xz stream corrupt or truncated"},
        {"damaged_stream", Call::Decompress, with_byte(box, box.size() / 2, static_cast<char>(box[box.size() / 2] ^ 1)),
         NARVO_ERROR_CORRUPT, "xz stream corrupt or truncated"},
        {"trailing_byte", Call::Decompress, box + "x", NARVO_ERROR_CORRUPT, "xz stream corrupt or truncated"},
        {"transposed_short_claim", Call::Decompress, header(n, t - 1, 6, 0) + stream, NARVO_ERROR_CORRUPT,
         "xz stream corrupt or truncated"},
        {"transposed_long_claim", Call::Decompress, header(n, t + 1, 6, 0) + stream, NARVO_ERROR_TRANSPOSED,
         "transposed size mismatch (header says " + t1 + ", got " + std::to_string(t) + ")"},
        {"colt1_refused", Call::Decompress, container_of(bad_text, 0, bad_text.size()), NARVO_ERROR_COLT1,
         "COLT1 decode failed: COLT1: bad magic/header"},
        {"original_mismatch", Call::Decompress, header(n + 1, t, 6, 0) + stream, NARVO_ERROR_ORIGINAL,
         "output size mismatch (header says " + n1 + ", got " + std::to_string(n) + ")"},
        {"compress_mixed", Call::Compress, MIXED, NARVO_ERROR_CSV, MSG_MIXED},
        {"compress_raw_newline", Call::Compress, RAW_NEWLINE, NARVO_ERROR_CSV, MSG_RAW_NEWLINE},
        {"compress_container", Call::Compress, box, NARVO_ERROR_IS_CONTAINER,
         "already a narvo container (use d to decompress)"},
        {"raw_enc_mixed", Call::Colt1Encode, MIXED, NARVO_ERROR_CSV, MSG_MIXED},
        {"raw_enc_container", Call::Colt1Encode, box, NARVO_ERROR_IS_CONTAINER,
         "already a narvo container (use d to decompress)"},
        {"raw_dec_bad_magic", Call::Colt1Decode, bad_text, NARVO_ERROR_COLT1, "COLT1: bad magic/header"},
        {"raw_dec_truncated", Call::Colt1Decode, colt.substr(0, colt.size() - 3), NARVO_ERROR_COLT1, ""},
        {"test_mixed", Call::Check, MIXED, NARVO_ERROR_CSV, MSG_MIXED},
        {"test_raw_newline", Call::Check, RAW_NEWLINE, NARVO_ERROR_CSV, MSG_RAW_NEWLINE},
    };
}

// The program's line for the same failure: "narvo: <file>: <message>" from
// c, d, raw-enc and raw-dec; "FAIL <file>: <message>" on standard output
// from test.
std::string program_message(Call call, const std::string& input, Scratch& s, int* status) {
    const std::string in = s.path("input"), out = s.path("output");
    write_file(in, input);
    const char* cmd = call == Call::Compress      ? "c"
                      : call == Call::Decompress  ? "d"
                      : call == Call::Colt1Encode ? "raw-enc"
                      : call == Call::Colt1Decode ? "raw-dec"
                                                  : "test";
    // The test command takes only an input, while the others also need the name of an output.
    const ProgramRun r = call == Call::Check ? run_narvo({cmd, in}, 1, s) : run_narvo({cmd, in, out}, 1, s);
    *status = r.status;
    const std::string prefix = call == Call::Check ? "FAIL " + in + ": " : "narvo: " + in + ": ";
    // A failed test prints its verdict on standard output, unlike the other commands, which use
    // standard error.
    const std::string& line = call == Call::Check ? r.out : r.err;
    // A line of another form comes back whole in angle brackets, so that a comparison fails and
    // shows what was printed. The test of huge claims relies on this for a message that names no
    // file.
    if (line.compare(0, prefix.size(), prefix) != 0 || line.empty() || line.back() != '\n') return "<" + line + ">";
    // Cuts the prefix and the final newline. For \"narvo: f: bad\" and its newline the line has 14
    // characters and the prefix 10, which leaves 14 - 10 - 1 = 3 for \"bad\". The length cannot
    // wrap: the prefix ends with a space, so a line that passed the newline test is longer than
    // it.
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// Each case is run through the library twice, into a library buffer and into a caller's buffer,
// and once through the program. All three must agree on the words, and the program must exit with
// 1.
TEST(Failures, CodeAndTheProgramsMessage) {
    Scratch s;
    for (const FailCase& c : fail_cases()) {
        SCOPED_TRACE(c.name);
        // A fixture that could not be compressed is an empty string, and an empty table would be
        // accepted where a refusal is expected. Decompression is left out because one of its cases
        // is meant to be empty.
        ASSERT_FALSE(c.input.empty() && c.call != Call::Decompress) << "fixture not built";
        const std::string& in = c.input;
        const Result r = run_call(c.call, in, false);
        EXPECT_EQ(r.rc, c.code) << "message: " << r.err.message;
        EXPECT_EQ(r.err.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(r.err.message), c.message);
        }
        // Into a caller's buffer: the same verdict and words.
        const Result into = run_call(c.call, in, true);
        EXPECT_EQ(into.rc, c.code);
        EXPECT_STREQ(into.err.message, r.err.message);
        int status = 0;
        EXPECT_EQ(program_message(c.call, in, s, &status), std::string(r.err.message));
        EXPECT_EQ(status, 1);
    }
}

TEST(Failures, ArgumentsAndSize) {
    const char csv[] = "a,b\n";
    narvo_buffer out{nullptr, 0};
    narvo_info info{};
    info.size = sizeof info;
    unsigned char room[64];
    size_t written = 0;
    uint64_t size = 0;
    struct Case {
        const char* name;
        int rc;
        int code;
        const char* message;
    };
    // One record a row, because all the calls run while `cases` is being built, before the first
    // result is looked at. Record i belongs to row i, so a new row has to use the next index, and
    // the array and the assertion below have to grow with it.
    narvo_error e[20]{};
    static_assert(sizeof e / sizeof *e == 20);
    // One more than the largest input accepted. The array behind it holds 5 bytes, so a call that
    // looked at the data before the length would read past its end.
    const size_t too_large = size_t{NARVO_MAX_INPUT} + 1;
    const Case cases[] = {
        {"compress_null_input", narvo_compress(nullptr, nullptr, 4, &out, &e[0]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"compress_null_out", narvo_compress(nullptr, csv, 4, nullptr, &e[1]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"compress_into_null_length", narvo_compress_into(nullptr, csv, 4, room, sizeof room, nullptr, &e[2]),
         NARVO_ERROR_ARGUMENT, "null argument"},
        {"compress_into_null_room", narvo_compress_into(nullptr, csv, 4, nullptr, 10, &written, &e[3]),
         NARVO_ERROR_ARGUMENT, "null argument"},
        {"decompress_null_input", narvo_decompress(nullptr, nullptr, 30, &out, &e[4]), NARVO_ERROR_ARGUMENT,
         "null argument"},
        {"decompress_into_null_length", narvo_decompress_into(nullptr, csv, 4, room, sizeof room, nullptr, &e[5]),
         NARVO_ERROR_ARGUMENT, "null argument"},
        {"size_null_size", narvo_decompressed_size(csv, 4, nullptr, &e[6]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"info_null_info", narvo_read_info(csv, 4, nullptr, &e[7]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"check_null_input", narvo_check(nullptr, nullptr, 1, &e[8]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"colt1_decode_null_out", narvo_colt1_decode(nullptr, csv, 4, nullptr, &e[9]), NARVO_ERROR_ARGUMENT,
         "null argument"},
        // The length alone is refused: the bytes behind it are never read.
        {"compress_too_large", narvo_compress(nullptr, csv, too_large, &out, &e[10]), NARVO_ERROR_TOO_LARGE,
         "bad size"},
        {"decompress_too_large", narvo_decompress(nullptr, csv, too_large, &out, &e[11]), NARVO_ERROR_TOO_LARGE,
         "bad size"},
        {"check_too_large", narvo_check(nullptr, csv, too_large, &e[12]), NARVO_ERROR_TOO_LARGE, "bad size"},
        {"info_too_large", narvo_read_info(csv, too_large, &info, &e[13]), NARVO_ERROR_TOO_LARGE, "bad size"},
        {"colt1_encode_too_large", narvo_colt1_encode(nullptr, csv, too_large, &out, &e[14]), NARVO_ERROR_TOO_LARGE,
         "bad size"},
        {"size_too_large", narvo_decompressed_size(csv, too_large, &size, &e[15]), NARVO_ERROR_TOO_LARGE,
         "bad size"},
        {"info_bad_header", narvo_read_info(csv, 4, &info, &e[16]), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
        {"size_bad_header", narvo_decompressed_size(csv, 4, &size, &e[17]), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
        // No bytes at a null pointer are an empty input, for the size as for the decompression.
        {"decompress_null_empty", narvo_decompress(nullptr, nullptr, 0, &out, &e[18]), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
        {"size_null_empty", narvo_decompressed_size(nullptr, 0, &size, &e[19]), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
    };
    // Returned code and recorded code are checked apart, since a call could get one right and
    // leave the other unset.
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.rc, c.code) << c.name;
        EXPECT_EQ(e[i].code, c.code) << c.name;
        EXPECT_STREQ(e[i].message, c.message) << c.name;
    }
    // The compress, decompress and encode rows share this buffer; all of them fail, so it must
    // still be as it was initialised.
    EXPECT_TRUE(out.data == nullptr && out.size == 0);
    // The bound has no error record to fill, so 0 is its way of refusing.
    EXPECT_EQ(narvo_compress_bound(csv, too_large), 0u);
    // Without an error record the code alone comes back.
    EXPECT_EQ(narvo_compress(nullptr, nullptr, 4, &out, nullptr), NARVO_ERROR_ARGUMENT);
}

// Each parameter's range, on the context that takes it: a refused value
// leaves the setting as it was.
TEST(Contexts, SettersGettersAndDefaults) {
    narvo_cctx* c = narvo_cctx_create();
    narvo_dctx* d = narvo_dctx_create();
    ASSERT_TRUE(c != nullptr && d != nullptr);
    // A value that no parameter accepts, so a getter that returned OK without writing would be
    // noticed on the first default.
    long long v = -99;
    const struct {
        narvo_param param;
        long long fallback;
    } cctx_defaults[] = {{NARVO_PARAM_PRESET, 6}, {NARVO_PARAM_EXTREME, 0}, {NARVO_PARAM_THREADS, 1},
                         {NARVO_PARAM_MEMLIMIT, 0}};
    for (const auto& p : cctx_defaults) {
        ASSERT_EQ(narvo_cctx_get(c, p.param, &v), NARVO_OK);
        EXPECT_EQ(v, p.fallback) << "cctx parameter " << p.param;
    }
    struct Case {
        bool dctx;
        narvo_param param;
        long long value;
        int rc;
    };
    // The rows run in order on the same two contexts, so an accepted value stays in force for the
    // rows after it. Each refusal is thus tested against a setting made earlier: 10 and -1 are
    // tried while the preset stands at 9.
    const Case cases[] = {
        {false, NARVO_PARAM_PRESET, 0, NARVO_OK},          {false, NARVO_PARAM_PRESET, 9, NARVO_OK},
        {false, NARVO_PARAM_PRESET, 10, NARVO_ERROR_ARGUMENT}, {false, NARVO_PARAM_PRESET, -1, NARVO_ERROR_ARGUMENT},
        {false, NARVO_PARAM_EXTREME, 1, NARVO_OK},         {false, NARVO_PARAM_EXTREME, 2, NARVO_ERROR_ARGUMENT},
        {false, NARVO_PARAM_THREADS, 0, NARVO_OK},         {false, NARVO_PARAM_THREADS, 16384, NARVO_OK},
        {false, NARVO_PARAM_THREADS, 16385, NARVO_ERROR_ARGUMENT},
        {false, NARVO_PARAM_THREADS, -1, NARVO_ERROR_ARGUMENT},
        {false, NARVO_PARAM_MEMLIMIT, 1 << 20, NARVO_OK},  {false, NARVO_PARAM_MEMLIMIT, -1, NARVO_ERROR_ARGUMENT},
        {false, static_cast<narvo_param>(0), 1, NARVO_ERROR_ARGUMENT}, // no parameter (and a value of the enum)
        {true, NARVO_PARAM_THREADS, 4, NARVO_OK},          {true, NARVO_PARAM_THREADS, -1, NARVO_ERROR_ARGUMENT},
        {true, NARVO_PARAM_MEMLIMIT, LLONG_MAX, NARVO_OK}, {true, NARVO_PARAM_MEMLIMIT, -5, NARVO_ERROR_ARGUMENT},
        {true, NARVO_PARAM_PRESET, 6, NARVO_ERROR_ARGUMENT}, // not a setting of decompression
        {true, NARVO_PARAM_EXTREME, 0, NARVO_ERROR_ARGUMENT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.dctx ? "dctx" : "cctx") + " parameter " + std::to_string(k.param) + " = " +
                     std::to_string(k.value));
        // Read before and after the setter. For a parameter that the context does not take, both
        // reads fail alike and the values are not compared.
        long long before = -7, after = -7;
        const int got_before = k.dctx ? narvo_dctx_get(d, k.param, &before) : narvo_cctx_get(c, k.param, &before);
        const int rc = k.dctx ? narvo_dctx_set(d, k.param, k.value) : narvo_cctx_set(c, k.param, k.value);
        EXPECT_EQ(rc, k.rc);
        const int got_after = k.dctx ? narvo_dctx_get(d, k.param, &after) : narvo_cctx_get(c, k.param, &after);
        EXPECT_EQ(got_before, got_after);
        if (got_after == NARVO_OK) {
            // An accepted value reads back as it was given, so 0 threads stays 0 and is not
            // replaced by a real count. After a refusal the earlier value must stand: with the
            // preset at 9, setting 10 fails and the getter still gives 9.
            EXPECT_EQ(after, k.rc == NARVO_OK ? k.value : before);
        }
    }
    EXPECT_EQ(narvo_cctx_set(nullptr, NARVO_PARAM_PRESET, 1), NARVO_ERROR_ARGUMENT);
    EXPECT_EQ(narvo_dctx_get(d, NARVO_PARAM_THREADS, nullptr), NARVO_ERROR_ARGUMENT);
    narvo_cctx_free(c);
    narvo_dctx_free(d);
    // Freeing a null context has to be harmless, as it is for free().
    narvo_cctx_free(nullptr);
    narvo_dctx_free(nullptr);
}

// These are the general texts of the codes. The message in an error record can say more: a
// transposed mismatch there also gives the two sizes. 16 and -1 are no codes and must give the
// fallback text and not a null pointer.
TEST(Failures, TheTextOfEachCode) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {NARVO_OK, "ok"},
        {NARVO_ERROR_MEMORY, "out of memory"},
        {NARVO_ERROR_ARGUMENT, "invalid argument"},
        {NARVO_ERROR_TOO_LARGE, "bad size"},
        {NARVO_ERROR_CSV, "CSV refused by the COLT1 transpose"},
        {NARVO_ERROR_IS_CONTAINER, "already a narvo container (use d to decompress)"},
        {NARVO_ERROR_COMPRESS, "xz compression failed"},
        {NARVO_ERROR_HEADER, "not an NARVO file (bad magic/header)"},
        {NARVO_ERROR_CORRUPT, "xz stream corrupt or truncated"},
        {NARVO_ERROR_TRANSPOSED, "transposed size mismatch"},
        {NARVO_ERROR_COLT1, "COLT1 decode failed"},
        {NARVO_ERROR_ORIGINAL, "output size mismatch"},
        {NARVO_ERROR_ROUNDTRIP, "round-trip output differs from input"},
        {NARVO_ERROR_BUFFER, "output buffer too small"},
        {NARVO_ERROR_READ, "cannot read"},
        {NARVO_ERROR_PROGRAM, "call out of sequence"},
        {16, "unknown error"},
        {-1, "unknown error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(narvo_code_text(c.code), c.text) << "code " << c.code;
}

// A header announcing a text larger than the stream's index says is the
// mismatch, found without the header's size ever being allocated (2^62
// bytes could not be), for a call with no memory limit and for the size
// query; the program, whose limit is the machine's memory, gives "out of
// memory" for a room beyond it (2^40 and 2^62) before it decodes.
TEST(Failures, AHeaderAnnouncingMoreThanTheIndexIsAMismatch) {
    Scratch s;
    const std::string box = good_container();
    // The real length of the text, which is the number after \"got\" in the expected message.
    const uint64_t t = colt1_encode(GOOD_CSV).bytes.size();
    for (uint64_t claim : {uint64_t{1} << 33, uint64_t{1} << 40, uint64_t{1} << 62}) {
        // Only the header is replaced. The stream behind it is good, so its index still tells the
        // real size.
        const std::string huge = header(GOOD_CSV.size(), claim, 6, 0) + box.substr(NARVO_HEADER_SIZE);
        const std::string want =
            "transposed size mismatch (header says " + std::to_string(claim) + ", got " + std::to_string(t) + ")";
        for (int threads : {1, 2}) {
            const Result r = decompress(huge, threads);
            EXPECT_EQ(r.rc, NARVO_ERROR_TRANSPOSED) << "threads " << threads << ": " << r.err.message;
            EXPECT_EQ(r.err.message, want) << "threads " << threads;
        }
        // Starts at 7, so the 0 expected below shows that the failing query itself cleared the
        // size.
        uint64_t size = 7;
        narvo_error err{};
        EXPECT_EQ(narvo_decompressed_size(huge.data(), huge.size(), &size, &err), NARVO_ERROR_TRANSPOSED);
        EXPECT_EQ(err.message, want);
        EXPECT_EQ(size, 0u);
        int status = 0;
        // The program's out of memory line names no file, so it lacks the usual prefix and
        // program_message gives it back whole in angle brackets.
        EXPECT_EQ(program_message(Call::Decompress, huge, s, &status),
                  claim <= (uint64_t{1} << 33) ? want : "<narvo: out of memory\n>");
        // The header itself reads as it is.
        int rc = 0;
        // Reading the info looks at the header alone and does not hold it against the index, so
        // the false claim is returned without an error.
        const narvo_info info = read_info(huge, &rc, &err);
        ASSERT_EQ(rc, NARVO_OK) << err.message;
        EXPECT_EQ(info.transposed_size, claim);
    }
    // Less than the index: the stream is corrupt, for the query as for d.
    const std::string small = header(GOOD_CSV.size(), t - 1, 6, 0) + box.substr(NARVO_HEADER_SIZE);
    uint64_t size = 0;
    narvo_error err{};
    EXPECT_EQ(narvo_decompressed_size(small.data(), small.size(), &size, &err), NARVO_ERROR_CORRUPT);
    EXPECT_STREQ(err.message, "xz stream corrupt or truncated");
    // A stream whose end cannot be read.
    const std::string cut = box.substr(0, box.size() - 4);
    // The .xz footer is the last 12 bytes of a stream and is what leads to the index, so without
    // the last 4 bytes the size cannot be looked up.
    EXPECT_EQ(narvo_decompressed_size(cut.data(), cut.size(), &size, &err), NARVO_ERROR_CORRUPT);
}

// One row of 2,000 fields, then 20,000 rows of one: a 42 KB table whose
// COLT1 text is 40 MB.
std::string ragged_table() {
    // The first row is 2,000 commas and a newline, 2,001 bytes, and the rest 20,000 rows of 2
    // bytes: 42,001 bytes in all. As a full table that is 20,001 rows by 2,001 columns, about 40
    // million cells, which is where the large text comes from.
    std::string csv(2000, ',');
    csv += '\n';
    for (int i = 0; i < 20000; ++i) csv += "x\n";
    return csv;
}

// The memory limit of each call, below and above what it needs: below, "out
// of memory" with nothing allocated for the text; above, the result.
TEST(MemoryLimit, RefusedBelowTheNeedAndDoneAbove) {
    const std::string ragged = ragged_table();
    ASSERT_LT(ragged.size(), 43000u);
    // Made without a limit and used twice: as the expected bytes of the encoder and as the input
    // of the decoder.
    const Result colt = colt1_encode(ragged);
    ASSERT_EQ(colt.rc, NARVO_OK) << colt.err.message;
    ASSERT_GT(colt.bytes.size(), 40000000u) << "the ragged table's text";
    const Result packed = compress(ragged, 1, 0, 1);
    ASSERT_EQ(packed.rc, NARVO_OK) << packed.err.message;
    Scratch s;
    const std::string table = gencsv(3000000, 5, nullptr, s);
    const Result box = compress(table, 6, 0, 2);
    ASSERT_EQ(box.rc, NARVO_OK) << box.err.message;
    // Below: 8 MiB, under the 40 MB text (and preset 9's encoder); the COLT1
    // decode of a text in the caller's hands needs no more than the CSV.
    const long long below = 8 << 20, csv_below = 16 << 10, ample = 1LL << 30;
    struct Case {
        const char* name;
        std::function<Result(long long)> call;
        // The bytes of the same call without a limit, or null where none were made beforehand: a
        // check has no output, and neither the two-thread run nor the preset 9 run has a result to
        // compare with. Only the verdict counts there.
        const std::string* want;
        long long small;
    };
    const Case cases[] = {
        {"compress_ragged", [&](long long m) { return compress(ragged, 1, 0, 1, m); }, &packed.bytes, below},
        {"compress_ragged_threads", [&](long long m) { return compress(ragged, 1, 0, 2, m); }, nullptr, below},
        {"colt1_encode_ragged", [&](long long m) { return colt1_encode(ragged, m); }, &colt.bytes, below},
        {"check_ragged", [&](long long m) { return check(ragged, m); }, nullptr, below},
        {"decompress_ragged", [&](long long m) { return decompress(packed.bytes, 1, m); }, &ragged, below},
        {"decompress_ragged_threads", [&](long long m) { return decompress(packed.bytes, 4, m); }, &ragged, below},
        {"decompress_into_ragged", [&](long long m) { return decompress_into(packed.bytes, 1, ragged.size(), m); },
         &ragged, below},
        {"colt1_decode_ragged", [&](long long m) { return colt1_decode(colt.bytes, 1, m); }, &ragged, csv_below},
        {"decompress_table_threads", [&](long long m) { return decompress(box.bytes, 2, m); }, &table, below},
        {"compress_preset9", [&](long long m) { return compress(table, 9, 0, 1, m); }, nullptr, below},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal comes first and the same call with ample memory second, so the second also
        // shows that the input itself was not the reason.
        const Result refused = c.call(c.small);
        EXPECT_EQ(refused.rc, NARVO_ERROR_MEMORY) << refused.err.message;
        EXPECT_STREQ(refused.err.message, "out of memory");
        const Result done = c.call(ample);
        EXPECT_EQ(done.rc, NARVO_OK) << done.err.message;
        if (c.want != nullptr) {
            EXPECT_TRUE(done.bytes == *c.want) << "not the bytes without a limit";
        }
    }
}

// A request for many threads under a memory limit that fits one encoder
// thread but not all of them runs on fewer, as liblzma's
// memlimit_threading does, and gives the bytes of every other count of 2
// or more (the program's NARVO_THREADS=2). With 0, 64 or 16384 threads the
// encoders' estimate (about 20 MiB a thread at preset 1, 100 MiB at 6) is
// above the limit on any machine of 15 cores or more.
TEST(MemoryLimit, FewerThreadsWhereMoreWouldNotFit) {
    Scratch s;
    const std::string table = gencsv(3000000, 9, nullptr, s);
    ASSERT_FALSE(table.empty());
    const std::string tiny = "a,b\n1,2\n";
    struct Case {
        const char* name;
        const std::string* csv;
        int preset;
        int threads;
        long long memlimit;
    };
    const Case cases[] = {
        {"readme_8_bytes_p6_t0_1GiB", &tiny, 6, 0, 1LL << 30},
        {"blocks_p1_t0_64MiB", &table, 1, 0, 64LL << 20},
        {"blocks_p1_t64_64MiB", &table, 1, 64, 64LL << 20},
        {"blocks_p1_t16384_64MiB", &table, 1, 16384, 64LL << 20},
        {"blocks_p6_t64_1GiB", &table, 6, 64, 1LL << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(s.path("in.csv"), *c.csv);
        // Run with two threads because the result of a threaded run is expected to be the same for
        // every count of 2 or more. -f lets each case overwrite the files of the one before.
        const ProgramRun prog =
            run_narvo({"c", "-f", "-p", std::to_string(c.preset), s.path("in.csv"), s.path("in.narvo")}, 2, s);
        ASSERT_EQ(prog.status, 0) << prog.err;
        const std::string want = read_file(s.path("in.narvo"));
        const Result lib = compress(*c.csv, c.preset, 0, c.threads, c.memlimit);
        ASSERT_EQ(lib.rc, NARVO_OK) << lib.err.message;
        EXPECT_TRUE(lib.bytes == want) << "not the bytes of NARVO_THREADS=2";
        // The same comparison within the library: two threads and no limit must give the bytes of
        // the limited call.
        EXPECT_TRUE(lib.bytes == compress(*c.csv, c.preset, 0, 2).bytes);
        // The stream of members, and the decompression, under the same limit.
        Cctx cc(c.preset, 0, c.threads, c.memlimit);
        // Created from a context with the case's threads and limit, so the stream has to scale its
        // threads down in the same way as the single call.
        narvo_cstream* cs = narvo_cstream_create(cc.ctx);
        ASSERT_NE(cs, nullptr);
        // The stream is expected to be as long as the program's file; the spare 4096 bytes let a
        // longer one show up as a difference instead of being cut to the right length.
        std::string file(want.size() + 4096, '\0');
        size_t taken = 0, got = 0;
        narvo_error err{};
        // One write has to take the whole table, and one read is enough for the output because the
        // room is larger than it. `got` is then the length of the file.
        EXPECT_EQ(narvo_cstream_write(cs, c.csv->data(), c.csv->size(), &taken, &err), NARVO_OK) << err.message;
        EXPECT_EQ(taken, c.csv->size());
        EXPECT_EQ(narvo_cstream_finish(cs, &err), NARVO_OK) << err.message;
        EXPECT_EQ(narvo_cstream_read(cs, file.data(), file.size(), &got, &err), NARVO_OK) << err.message;
        narvo_cstream_free(cs);
        file.resize(got);
        EXPECT_TRUE(file == want) << "the stream's member is not the program's container";
        const Result back = decompress(lib.bytes, c.threads, c.memlimit);
        ASSERT_EQ(back.rc, NARVO_OK) << back.err.message;
        EXPECT_TRUE(back.bytes == *c.csv);
    }
}

// Whatever the threads asked for, a call fits in the least limit that two
// threads fit in (found here by bisection), with the result of two: every
// stage that holds memory a thread (the encoder, the rebuild's tables, the
// decoder) runs on fewer threads where more would not fit.
TEST(MemoryLimit, EveryCountFitsWhereTwoThreadsFit) {
    Scratch s;
    const std::string table = gencsv(600000, 3, nullptr, s);
    ASSERT_FALSE(table.empty());
    const std::string box = compress(table, 0, 0, 2).bytes;
    const std::string colt = colt1_encode(table).bytes;
    struct Case {
        const char* name;
        std::function<Result(int, long long)> call;
    };
    const Case cases[] = {
        {"compress", [&](int t, long long m) { return compress(table, 0, 0, t, m); }},
        {"check", [&](int t, long long m) {
             // Builds its own context, since the check helper above is fixed to one thread.
             Cctx c(6, 0, t, m);
             Result r{};
             r.rc = narvo_check(c.ctx, table.data(), table.size(), &r.err);
             return r;
         }},
        {"colt1_decode", [&](int t, long long m) { return colt1_decode(colt, t, m); }},
        {"decompress", [&](int t, long long m) { return decompress(box, t, m); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bisection for the least limit at which two threads succeed. It keeps two things true:
        // the call succeeds at `hi`, and the answer is not below `lo`. It starts at 1 because a
        // limit of 0 means none, and the assertion below makes sure of the upper end before it is
        // relied on.
        long long lo = 1, hi = 1LL << 32;
        ASSERT_EQ(c.call(2, hi).rc, NARVO_OK);
        while (lo < hi) {
            // Rounds down, so `mid` stays below `hi` and each turn narrows the range. With lo 5
            // and hi 6 it tries 5: success makes hi 5, failure makes lo 6, and either way the loop
            // ends.
            const long long mid = lo + (hi - lo) / 2;
            if (c.call(2, mid).rc == NARVO_OK) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        // One byte less must be refused, or the value found is not the least. It also catches an
        // answer of 1, where one less would be 0 and so no limit at all.
        ASSERT_EQ(c.call(2, lo - 1).rc, NARVO_ERROR_MEMORY);
        const Result two = c.call(2, lo);
        // For the check the bytes are empty on both sides, so there the code is what counts.
        for (int threads : {0, 3, 15, 64}) {
            const Result r = c.call(threads, lo);
            EXPECT_EQ(r.rc, NARVO_OK) << threads << " threads within " << lo << ": " << r.err.message;
            EXPECT_TRUE(r.bytes == two.bytes) << threads << " threads";
        }
    }
}

// A caller's buffer one byte short fails with its own code before anything
// is written, and leaves the length at 0.
TEST(Buffers, OneByteShortIsRefused) {
    const std::string box = good_container();
    // The exact size is accepted elsewhere, so one byte less puts the limit exactly at the length
    // of the result.
    const Result c = compress_into(GOOD_CSV, 6, 0, 1, box.size() - 1);
    EXPECT_EQ(c.rc, NARVO_ERROR_BUFFER);
    EXPECT_STREQ(c.err.message, "output buffer too small");
    const Result d = decompress_into(box, 1, GOOD_CSV.size() - 1);
    EXPECT_EQ(d.rc, NARVO_ERROR_BUFFER);
    EXPECT_STREQ(d.err.message, "output buffer too small");
    // The empty table fits in no bytes at all.
    const Result none = compress("", 6, 0, 1);
    ASSERT_EQ(none.rc, NARVO_OK);
    // The room has 0 bytes but its pointer is not null, so this is a valid empty room and not a
    // missing argument.
    const Result back = decompress_into(none.bytes, 1, 0);
    EXPECT_EQ(back.rc, NARVO_OK) << back.err.message;
    EXPECT_TRUE(back.bytes.empty());
}

// ---- verdicts, headers, defaults ----

TEST(Check, AcceptsWhatTheProgramAccepts) {
    Scratch s;
    // The empty table, one field without a newline, CR LF rows, a table whose rows have three, two
    // and one fields with an escaped quote and no final newline, and three blank rows.
    const char* tables[] = {"", "a", "a,b\r\nc,d\r\n", "x,,\n\"q\"\"q\",2\n3", "\n\n\n"};
    for (const char* t : tables) {
        const std::string csv = t;
        const Result r = check(csv);
        EXPECT_EQ(r.rc, NARVO_OK) << "'" << csv << "': " << r.err.message;
        write_file(s.path("t.csv"), csv);
        const ProgramRun p = run_narvo({"test", s.path("t.csv")}, 1, s);
        EXPECT_EQ(p.status, 0) << "'" << csv << "': " << p.out;
        // A successful call must leave a record that says so: code OK and an empty message.
        EXPECT_EQ(r.err.code, NARVO_OK);
        EXPECT_STREQ(r.err.message, "");
    }
}

TEST(Info, FieldsOfTheHeaderAlone) {
    struct Case {
        uint64_t original, transposed;
        int preset, extreme;
    };
    const Case cases[] = {{0, 0, 0, 0}, {12345, 678, 9, 1}, {UINT64_MAX, uint64_t{1} << 40, 3, 0}};
    for (const Case& c : cases) {
        // The 8 bytes after the header are no .xz stream, so success shows that only the header is
        // judged. The container size is simply the length given, here 26 + 8 = 34.
        const std::string h = header(c.original, c.transposed, c.preset, c.extreme) + "anything";
        int rc = 0;
        narvo_error err{};
        const narvo_info info = read_info(h, &rc, &err);
        ASSERT_EQ(rc, NARVO_OK) << err.message;
        EXPECT_EQ(info.original_size, c.original);
        EXPECT_EQ(info.transposed_size, c.transposed);
        EXPECT_EQ(info.preset, c.preset);
        EXPECT_EQ(info.extreme, c.extreme);
        EXPECT_EQ(info.container_size, h.size());
    }
}

// The record's size field: a 1.0 caller's record is filled up to its end and
// not beyond (a later record grows there), a smaller one is refused.
TEST(Info, TheRecordsSizeBoundsWhatIsWritten) {
    const std::string h = header(5, 6, 7, 1);
    // A byte array needs no alignment, so `later` follows the record directly and the first byte
    // written too far lands in it.
    struct Grown {
        narvo_info v1;
        unsigned char later[16];
    } grown;
    // Fills everything with a known byte, then sets only the size field, so any other change comes
    // from the library.
    std::memset(&grown, 0x5A, sizeof grown);
    grown.v1.size = sizeof grown.v1;
    narvo_error err{};
    ASSERT_EQ(narvo_read_info(h.data(), h.size(), &grown.v1, &err), NARVO_OK) << err.message;
    EXPECT_EQ(grown.v1.original_size, 5u);
    EXPECT_EQ(grown.v1.container_size, h.size());
    for (unsigned char b : grown.later) EXPECT_EQ(b, 0x5A) << "written past the record's size";
    narvo_info small{};
    // A size that ends just before container_size describes a record without that field, which is
    // less than the first version had.
    small.size = offsetof(narvo_info, container_size);
    EXPECT_EQ(narvo_read_info(h.data(), h.size(), &small, &err), NARVO_ERROR_ARGUMENT);
    EXPECT_STREQ(err.message, "narvo_info.size too small");
}

TEST(Library, VersionDefaultsAndFree) {
    EXPECT_STREQ(narvo_version(), NARVO_PROJECT_VERSION);
    EXPECT_STREQ(NARVO_VERSION_STRING, NARVO_PROJECT_VERSION);
    EXPECT_EQ(narvo_version_number(), static_cast<unsigned>(NARVO_VERSION_NUMBER));
    const std::string help = "narvo " NARVO_PROJECT_VERSION " - ";
    Scratch s;
    // Only the first help.size() characters are compared, so the rest of the help text can change
    // freely.
    EXPECT_EQ(run_narvo({"--help"}, 1, s).out.compare(0, help.size(), help), 0) << "the program's help text names another version";

    // A null context is the defaults.
    const Result with_defaults = compress(GOOD_CSV, 6, 0, 1);
    narvo_buffer out{nullptr, 0};
    // The error record is null as well, so this call is made with every optional argument left
    // out.
    ASSERT_EQ(narvo_compress(nullptr, GOOD_CSV.data(), GOOD_CSV.size(), &out, nullptr), NARVO_OK);
    EXPECT_TRUE(text(out) == with_defaults.bytes);
    narvo_free(&out);
    // narvo_free clears the record, which is what makes the second call on it below harmless. A
    // null pointer is accepted too.
    EXPECT_TRUE(out.data == nullptr && out.size == 0);
    narvo_free(&out);
    narvo_free(nullptr);
}

// ---- calls at the same time ----

TEST(Threads, TwoCallsOnDifferentDataAtOnce) {
    Scratch s;
    // Both calls write the same gen.csv. The elements of a braced list are evaluated in order, and
    // each table has been read into its string before the next is generated.
    const std::string tables[2] = {gencsv(1500000, 1, nullptr, s), gencsv(1200000, 2, "crlf", s)};
    ASSERT_FALSE(tables[0].empty() || tables[1].empty()) << "gencsv gave no table";
    // What each call gives alone.
    std::string alone[2];
    for (int i = 0; i < 2; ++i) {
        const Result r = compress(tables[i], 0, 0, 2);
        ASSERT_EQ(r.rc, NARVO_OK) << r.err.message;
        alone[i] = r.bytes;
    }
    // Declared outside the block so that they outlive the threads. Each thread writes only the
    // elements at its own index, so no lock is needed, and nothing is read before both have been
    // joined.
    Result packed[2], unpacked[2];
    {
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            // `i` is captured by value because the loop changes it while the thread runs;
            // everything else is shared by reference.
            callers.emplace_back([&, i] {
                for (int round = 0; round < 2; ++round) {
                    packed[i] = compress(tables[i], 0, 0, 2);
                    // Each thread unpacks the container of the other table, so compression and
                    // decompression can overlap on different data. Thread 0 unpacks alone[1], and
                    // its result is held against tables[1] below.
                    unpacked[i] = decompress(alone[1 - i], 2);
                }
            });
        }
        // A std::thread destroyed while still joinable ends the process, so both are joined before
        // the vector goes.
        for (std::thread& t : callers) t.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(packed[i].rc, NARVO_OK) << "table " << i << ": " << packed[i].err.message;
        EXPECT_TRUE(packed[i].bytes == alone[i]) << "table " << i << ": compressed alongside another call differs";
        EXPECT_EQ(unpacked[i].rc, NARVO_OK) << "table " << 1 - i << ": " << unpacked[i].err.message;
        EXPECT_TRUE(unpacked[i].bytes == tables[1 - i]) << "table " << 1 - i << ": decompressed bytes differ";
    }
}

// ---- tables of any size: members, in pieces ----

// Drives a stream's write, finish and read with pieces of `in_step` bytes in
// and `out_step` bytes out (0: whole); returns the first failure's code with
// its record in *err and the output so far in *out.
template <typename Stream, typename Write, typename Finish, typename Read>
int stream_through(Stream* s, Write write, Finish finish, Read read, const std::string& in, size_t in_step,
                   size_t out_step, std::string* out, narvo_error* err) {
    // An `out_step` of 0 stands for a buffer of 4 MiB; draining repeats the read, so an output of
    // any length still comes out whole.
    std::vector<unsigned char> buf(out_step == 0 ? size_t{1} << 22 : out_step);
    out->clear();
    // Reads until a read succeeds with 0 bytes. That means nothing is ready now, not that the
    // stream has ended, so the same function serves between writes and after the finish.
    auto drain = [&]() -> int {
        for (;;) {
            size_t got = 0;
            if (const int rc = read(s, buf.data(), buf.size(), &got, err); rc != NARVO_OK) return rc;
            if (got == 0) return NARVO_OK;
            out->append(reinterpret_cast<const char*>(buf.data()), got);
        }
    };
    for (size_t at = 0; at < in.size();) {
        // The last piece is cut to what is left: 12 bytes in steps of 5 go in as 5, 5 and 2 if
        // each is taken whole.
        const size_t step = in_step == 0 ? in.size() - at : std::min(in_step, in.size() - at);
        size_t taken = 0;
        if (const int rc = write(s, in.data() + at, step, &taken, err); rc != NARVO_OK) return rc;
        // Advances by what was taken, not by what was offered, and drains before offering the
        // rest. The loop ends only if a write after a drain takes something.
        at += taken;
        if (const int rc = drain(); rc != NARVO_OK) return rc;
    }
    // The input left in the stream may become output only at the finish, so a last drain has to
    // follow it.
    if (const int rc = finish(s, err); rc != NARVO_OK) return rc;
    return drain();
}

int compress_stream(const std::string& csv, long long member_size, int threads, size_t in_step, size_t out_step,
                    std::string* out, narvo_error* err) {
    Cctx c(6, 0, threads);
    // Set here and not in Cctx, because only the tests of members change it. A size of 0 is
    // accepted and gives a single member.
    EXPECT_EQ(narvo_cctx_set(c.ctx, NARVO_PARAM_MEMBER_SIZE, member_size), NARVO_OK);
    narvo_cstream* s = narvo_cstream_create(c.ctx);
    EXPECT_NE(s, nullptr);
    const int rc = stream_through(s, narvo_cstream_write, narvo_cstream_finish, narvo_cstream_read, csv, in_step,
                                  out_step, out, err);
    // The stream goes before the context it was made from, which is freed when the function
    // returns.
    narvo_cstream_free(s);
    return rc;
}

int decompress_stream(const std::string& file, int threads, size_t in_step, size_t out_step, std::string* out,
                      narvo_error* err) {
    Dctx d(threads);
    // Takes no member size: the members are found from the file itself.
    narvo_dstream* s = narvo_dstream_create(d.ctx);
    EXPECT_NE(s, nullptr);
    const int rc = stream_through(s, narvo_dstream_write, narvo_dstream_finish, narvo_dstream_read, file, in_step,
                                  out_step, out, err);
    narvo_dstream_free(s);
    return rc;
}

int read_string(void* ctx, uint64_t offset, void* buf, size_t len) {
    const auto* file = static_cast<const std::string*>(ctx);
    // The second test subtracts instead of adding, so a huge `len` cannot wrap around: with 12
    // bytes, offset 10 and length 5 it compares 5 with the 2 that are left. Any range not fully
    // inside the file is a failure, not a short read.
    if (offset > file->size() || len > file->size() - offset) return -1;
    std::memcpy(buf, file->data() + offset, len);
    return 0;
}

TEST(Members, StreamsInPiecesGiveTheProgramsFile) {
    Scratch s;
    // The added row has no newline at its end, which the check of the members' last bytes below
    // relies on.
    const std::string table = gencsv(1200000, 4, nullptr, s) + "last,row,without,end";
    ASSERT_GT(table.size(), 1200000u);
    const long long size = 300000;
    // The program's members: c with NARVO_MEMBER_SIZE.
    write_file(s.path("t.csv"), table);
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        // Written out by hand because run_narvo has no way to set the member size.
        const std::string cmd = "NARVO_PROGRESS=0 NARVO_MEMBER_SIZE=" + std::to_string(size) + " NARVO_THREADS=" +
                                std::to_string(threads) + " '" NARVO_BIN "' c -f '" + s.path("t.csv") + "' '" +
                                s.path("t.narvo") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string want = read_file(s.path("t.narvo"));
        for (size_t in_step : {size_t{1}, size_t{65537}, size_t{0}}) {
            for (size_t out_step : {size_t{1}, size_t{4093}, size_t{0}}) {
                if (in_step == 1 && out_step == 1) continue; // a byte at a time both ways: minutes
                SCOPED_TRACE(std::to_string(in_step) + " in, " + std::to_string(out_step) + " out");
                std::string file, back;
                narvo_error err{};
                ASSERT_EQ(compress_stream(table, size, threads, in_step, out_step, &file, &err), NARVO_OK)
                    << err.message;
                // Equal for every pair of steps, so where the members are cut depends on the table
                // and not on how the input arrives.
                EXPECT_TRUE(file == want);
                ASSERT_EQ(decompress_stream(want, threads, in_step, out_step, &back, &err), NARVO_OK) << err.message;
                EXPECT_TRUE(back == table);
            }
        }
        // The whole-buffer calls take the file of members as d does.
        uint64_t joined = 0;
        narvo_error size_err{};
        ASSERT_EQ(narvo_decompressed_size(want.data(), want.size(), &joined, &size_err), NARVO_OK) << size_err.message;
        EXPECT_EQ(joined, table.size());
        const Result whole = decompress(want, threads);
        ASSERT_EQ(whole.rc, NARVO_OK) << whole.err.message;
        EXPECT_TRUE(whole.bytes == table);
        for (size_t cap : {table.size(), table.size() + 2}) {
            const Result into = decompress_into(want, threads, cap);
            ASSERT_EQ(into.rc, NARVO_OK) << "room " << cap << ": " << into.err.message;
            EXPECT_TRUE(into.bytes == table) << "room " << cap;
        }
        // The members' tables are joined in one room, so the room needed is the sum of all of
        // them; one byte less has its own code, as for a single container.
        const Result short_room = decompress_into(want, threads, table.size() - 1);
        EXPECT_EQ(short_room.rc, NARVO_ERROR_BUFFER);
        // The listing from the file's end.
        std::string file = want;
        size_t count = 0;
        narvo_error err{};
        // With no array and a capacity of 0 the call only counts. The second call gets an array of
        // that size and fills it.
        ASSERT_EQ(narvo_list_members(read_string, &file, file.size(), nullptr, 0, &count, &err), NARVO_OK);
        ASSERT_GE(count, 3u);
        std::vector<narvo_member> members(count);
        ASSERT_EQ(narvo_list_members(read_string, &file, file.size(), members.data(), count, &count, &err), NARVO_OK);
        // Running sums over the container sizes and the table sizes. Each member must start where
        // the one before ended, and the sums must end at the two full lengths, so there is neither
        // a gap nor an overlap.
        uint64_t at = 0, original = 0;
        for (const narvo_member& m : members) {
            EXPECT_EQ(m.offset, at);
            // Each member is a container of its own: the whole-call decompression gives its piece.
            const Result piece = decompress(file.substr(m.offset, m.container_size), 1);
            ASSERT_EQ(piece.rc, NARVO_OK) << piece.err.message;
            EXPECT_EQ(piece.bytes.size(), m.original_size);
            EXPECT_TRUE(piece.bytes == table.substr(original, m.original_size));
            // Only the last member may be smaller than the member size. The test compares
            // addresses, which works because `m` is a reference into the vector; a copy would not
            // have the address of the last element.
            EXPECT_TRUE(m.original_size >= size_t(size) || &m == &members.back());
            // Every member but the last ends at the end of a row. The last one ends with the row
            // added above, which has no newline, so both sides are false there.
            EXPECT_EQ(table[original + m.original_size - 1] == '\n', &m != &members.back());
            at += m.container_size;
            original += m.original_size;
        }
        EXPECT_EQ(at, file.size());
        EXPECT_EQ(original, table.size());
    }
}

TEST(Members, OneMemberIsThePlainContainer) {
    const std::string csv = "id,name\n1,ann\n2,bob\n";
    const Result whole = compress(csv, 6, 0, 1);
    ASSERT_EQ(whole.rc, NARVO_OK);
    // 0 sets no member size and 1000 is more than the 20 bytes of the table, so both give one
    // member. It must be the plain container, byte for byte.
    for (long long size : {0LL, 1000LL}) {
        std::string file;
        narvo_error err{};
        ASSERT_EQ(compress_stream(csv, size, 1, 5, 7, &file, &err), NARVO_OK) << err.message;
        EXPECT_TRUE(file == whole.bytes) << size;
    }
    std::string file = whole.bytes;
    narvo_member m{};
    size_t count = 0;
    narvo_error err{};
    // The capacity is exactly the one member there is, so a single call both fills and counts.
    ASSERT_EQ(narvo_list_members(read_string, &file, file.size(), &m, 1, &count, &err), NARVO_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(m.offset, 0u);
    EXPECT_EQ(m.container_size, file.size());
    EXPECT_EQ(m.original_size, csv.size());
}

TEST(Members, FailuresAsTheProgramWordsThem) {
    Scratch s;
    const std::string a = compress("id,name\n1,ann\n", 6, 0, 1).bytes, b = compress("2,bob\n", 6, 0, 1).bytes;
    std::string flipped = a + b;
    // 26 bytes of header and then byte 20 of the stream, past its 12-byte stream header and so
    // inside the block. Index and footer stay whole, which is why the listing still succeeds and
    // only decoding fails.
    flipped[a.size() + 26 + 20] ^= 1;
    std::string wrong_original = a + b;
    // Adds one to the lowest byte of the second member's table size, 6 becoming 7. The listing
    // trusts the headers and gives 14 + 7 = 21, while decoding gets only 6 bytes for that member
    // and reports the mismatch.
    wrong_original[a.size() + 8] += 1;
    // Here the codes differ by the way the file is read. A walk from the end meets an index that
    // does not fit the header and calls the file corrupt; the stream reads from the front, decodes
    // the text and finds its size different.
    std::string long_claim = a + b;
    long_claim[a.size() + 16] += 1; // the second member's transposed size, one more than its index says
    struct Case {
        const char* name;
        std::string file;
        int code;
        int list_code; // narvo_list_members, and narvo_decompressed_size (NARVO_OK: the headers' sum)
        int stream_code; // narvo_dstream, which cannot walk the file from its end
    } cases[] = {
        {"not a container", "id,name\n1,ann\n" + std::string(30, 'x'), NARVO_ERROR_HEADER, NARVO_ERROR_HEADER,
         NARVO_ERROR_HEADER},
        {"one byte appended", a + b + "x", NARVO_ERROR_CORRUPT, NARVO_ERROR_CORRUPT, NARVO_ERROR_CORRUPT},
        {"stream padding", a + b + std::string(4, '\0'), NARVO_ERROR_CORRUPT, NARVO_ERROR_CORRUPT,
         NARVO_ERROR_CORRUPT},
        {"second member cut short", a + b.substr(0, b.size() - 3), NARVO_ERROR_CORRUPT, NARVO_ERROR_CORRUPT,
         NARVO_ERROR_CORRUPT},
        {"second member's text claimed longer", long_claim, NARVO_ERROR_CORRUPT, NARVO_ERROR_CORRUPT,
         NARVO_ERROR_TRANSPOSED},
        {"damaged block of the second member", flipped, NARVO_ERROR_CORRUPT, NARVO_OK, NARVO_ERROR_CORRUPT},
        {"second member's size wrong", wrong_original, NARVO_ERROR_ORIGINAL, NARVO_OK, NARVO_ERROR_ORIGINAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole-buffer calls: the code and words of d.
        write_file(s.path("in"), c.file);
        // The files are overwritten in each case, hence -f. The exit status is not looked at; the
        // message has to match.
        const ProgramRun d = run_narvo({"d", "-f", s.path("in"), s.path("out")}, 1, s);
        for (int threads : {1, 2}) {
            const Result whole = decompress(c.file, threads);
            EXPECT_EQ(whole.rc, c.code) << whole.err.message;
            EXPECT_EQ(d.err, "narvo: " + s.path("in") + ": " + whole.err.message + "\n");
            const Result into = decompress_into(c.file, threads, 1 << 16);
            EXPECT_EQ(into.rc, c.code);
            EXPECT_STREQ(into.err.message, whole.err.message);
        }
        uint64_t size = 0;
        narvo_error size_err{};
        EXPECT_EQ(narvo_decompressed_size(c.file.data(), c.file.size(), &size, &size_err), c.list_code)
            << size_err.message;
        uint64_t claimed = 0; // the two headers' table sizes, where the file holds two members
        for (const size_t at : {size_t{0}, a.size()}) {
            // A file whose listing fails may not hold a whole second header, so nothing is read
            // from it and the expected size is 0.
            if (c.list_code != NARVO_OK) break;
            uint64_t original = 0;
            // Puts the eight bytes together with the lowest first, the reverse of header(). The
            // cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
            for (int i = 0; i < 8; ++i) original |= uint64_t{static_cast<unsigned char>(c.file[at + 8 + i])} << (8 * i);
            claimed += original;
        }
        EXPECT_EQ(size, c.list_code == NARVO_OK ? claimed : 0u);
        for (size_t in_step : {size_t{1}, size_t{11}, size_t{0}}) {
            std::string back;
            narvo_error err{};
            // Pieces of 1 and 11 bytes split the 26-byte headers, so each failure must be found
            // wherever the input is cut.
            EXPECT_EQ(decompress_stream(c.file, 1, in_step, 3, &back, &err), c.stream_code);
            EXPECT_EQ(err.code, c.stream_code);
            // The program's d says the same of the same file.
            if (c.stream_code == c.code) {
                EXPECT_EQ(d.err, "narvo: " + s.path("in") + ": " + err.message + "\n");
            }
        }
        std::string file = c.file;
        size_t count = 0;
        narvo_error err{};
        EXPECT_EQ(narvo_list_members(read_string, &file, file.size(), nullptr, 0, &count, &err), c.list_code);
    }
    // The reader's failure.
    std::string file = a + b;
    size_t count = 0;
    narvo_error err{};
    auto failing = [](void*, uint64_t, void*, size_t) { return -1; };
    // The callback's nonzero return must come back as a read error and not as a corrupt file.
    EXPECT_EQ(narvo_list_members(failing, &file, file.size(), nullptr, 0, &count, &err), NARVO_ERROR_READ);
    EXPECT_STREQ(err.message, "cannot read");
    // Tables refused as the whole table would be.
    const std::pair<std::string, long long> refused[] = {{"a\r\nb\r\nc\nd\n", 3}, {"a,b\n1,\"x\ny\"\n", 6}};
    // In the first table a CR LF row is 3 bytes, as is the member size, so the two kinds of ending
    // can fall into different members and must still be refused. In the second, byte 6 lies in the
    // row with the quoted newline, so a cut at the next newline would fall inside the quotes.
    for (const auto& [csv, size] : refused) {
        std::string out;
        narvo_error e{};
        EXPECT_EQ(compress_stream(csv, size, 1, 2, 0, &out, &e), NARVO_ERROR_CSV);
        write_file(s.path("t.csv"), csv);
        const std::string cmd = "NARVO_MEMBER_SIZE=" + std::to_string(size) + " '" NARVO_BIN "' c -f '" +
                                s.path("t.csv") + "' '" + s.path("o") + "' 2>'" + s.path("err") + "'";
        EXPECT_NE(std::system(cmd.c_str()), 0);
        EXPECT_EQ(read_file(s.path("err")), "narvo: " + s.path("t.csv") + ": " + e.message + "\n");
    }
    // A null stream is refused before anything else is used; the count pointer passed here is null
    // as well.
    EXPECT_EQ(narvo_cstream_write(nullptr, "x", 1, nullptr, &err), NARVO_ERROR_ARGUMENT);
    EXPECT_EQ(narvo_list_members(nullptr, nullptr, 0, nullptr, 0, &count, &err), NARVO_ERROR_ARGUMENT);
}

// The joined table of the whole-buffer decompression is held against the
// memory limit beside each member's work: a limit that each member fits
// in but the table does not is "out of memory", as one container of that
// table would be.
TEST(Members, TheJoinedTableCountsAgainstTheLimit) {
    Scratch s;
    const std::string table = gencsv(3000000, 6, nullptr, s);
    // Members of about 250 kB at preset 0, whose decoder needs little.
    std::string file;
    size_t largest = 0;
    for (size_t at = 0; at < table.size();) {
        // Finds the first newline at least 250,000 bytes after the member's start. If that newline
        // is at 250,020, the member ends at 250,021 and the next starts with a whole row. The
        // minimum keeps the search inside the table near its end.
        const size_t lf = table.find('\n', std::min(table.size() - 1, at + 250000));
        const size_t end = lf == std::string::npos ? table.size() : lf + 1;
        const Result member = compress(table.substr(at, end - at), 0, 0, 1);
        ASSERT_EQ(member.rc, NARVO_OK);
        file += member.bytes;
        largest = std::max(largest, end - at);
        at = end;
    }
    ASSERT_LT(largest, 400000u);
    // 2,097,152 bytes: less than the table of about 3,000,000 and several times the largest
    // member, which is below 400,000.
    const long long limit = 2 << 20;
    const Result one = decompress(compress(table, 0, 0, 1).bytes, 1, limit);
    EXPECT_EQ(one.rc, NARVO_ERROR_MEMORY) << "the limit holds the table";
    // The first `largest` bytes of the table stand in for the largest member. They may end in the
    // middle of a row, which is accepted because a last row needs no newline.
    const Result member = decompress(compress(table.substr(0, largest), 0, 0, 1).bytes, 1, limit);
    EXPECT_EQ(member.rc, NARVO_OK) << "the limit holds a member: " << member.err.message;
    for (int threads : {1, 2}) {
        const Result refused = decompress(file, threads, limit);
        EXPECT_EQ(refused.rc, NARVO_ERROR_MEMORY) << refused.err.message;
        EXPECT_STREQ(refused.err.message, "out of memory");
        const Result done = decompress(file, threads, 64 << 20);
        ASSERT_EQ(done.rc, NARVO_OK) << done.err.message;
        EXPECT_TRUE(done.bytes == table);
        // The caller's buffer is not counted.
        const Result into = decompress_into(file, threads, table.size(), limit);
        ASSERT_EQ(into.rc, NARVO_OK) << into.err.message;
        EXPECT_TRUE(into.bytes == table);
    }
}

// After *_finish a stream takes no more input: *_write fails with
// NARVO_ERROR_PROGRAM and takes nothing, and so does every call after it,
// as liblzma answers an action out of sequence; a stream that had already
// failed keeps its own code. A second *_finish is no error.
TEST(Members, AWriteAfterFinishIsAProgrammingError) {
    const std::string csv = "a,b\n1,2\n";
    const std::string box = compress(csv, 6, 0, 1).bytes;
    struct Case {
        const char* name;
        bool compressing;
        std::string input;
        int finish_code; // of the first *_finish
    };
    // In all four rows the write itself succeeds and takes everything; the two bad inputs are
    // reported only by the finish.
    const Case cases[] = {
        {"cstream", true, csv, NARVO_OK},
        {"dstream", false, box, NARVO_OK},
        {"cstream_failed", true, "a,b\r\n1,2\n", NARVO_ERROR_CSV},
        {"dstream_failed", false, box.substr(0, box.size() - 1), NARVO_ERROR_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly one of the two streams is created, and the functions below choose by whether
        // `cs` is null. The null context stands for the defaults.
        narvo_cstream* cs = c.compressing ? narvo_cstream_create(nullptr) : nullptr;
        narvo_dstream* ds = c.compressing ? nullptr : narvo_dstream_create(nullptr);
        auto write = [&](const std::string& in, size_t* taken, narvo_error* e) {
            return cs != nullptr ? narvo_cstream_write(cs, in.data(), in.size(), taken, e)
                                 : narvo_dstream_write(ds, in.data(), in.size(), taken, e);
        };
        auto finish = [&](narvo_error* e) {
            return cs != nullptr ? narvo_cstream_finish(cs, e) : narvo_dstream_finish(ds, e);
        };
        auto read = [&](std::string* out, narvo_error* e) {
            char buf[4096];
            // Starts at 0, so nothing is appended when a failed read leaves it alone. One read of
            // 4096 bytes is enough for these tiny results.
            size_t got = 0;
            const int rc = cs != nullptr ? narvo_cstream_read(cs, buf, sizeof buf, &got, e)
                                         : narvo_dstream_read(ds, buf, sizeof buf, &got, e);
            out->append(buf, got);
            return rc;
        };
        narvo_error e{};
        size_t taken = 0;
        ASSERT_EQ(write(c.input, &taken, &e), NARVO_OK) << e.message;
        ASSERT_EQ(taken, c.input.size());
        EXPECT_EQ(finish(&e), c.finish_code) << e.message;
        // Copied now, because the next call writes into the same record.
        const std::string done_message = e.message;
        std::string out;
        if (c.finish_code == NARVO_OK) {
            EXPECT_EQ(finish(&e), NARVO_OK) << "a second finish";
            EXPECT_EQ(read(&out, &e), NARVO_OK);
            EXPECT_TRUE(out == (c.compressing ? box : csv));
            // More input, then none at all: each refused, nothing taken.
            for (const std::string& more : {c.input, std::string()}) {
                // Set to a false count before each write, so the 0 expected below must have been
                // written by the refused call.
                taken = 99;
                EXPECT_EQ(write(more, &taken, &e), NARVO_ERROR_PROGRAM);
                EXPECT_EQ(e.code, NARVO_ERROR_PROGRAM);
                EXPECT_STREQ(e.message, "write after finish");
                EXPECT_EQ(taken, 0u);
            }
            // Kept for every later call.
            EXPECT_EQ(read(&out, &e), NARVO_ERROR_PROGRAM);
            EXPECT_EQ(finish(&e), NARVO_ERROR_PROGRAM);
        } else {
            taken = 99;
            // A stream that had failed answers with the code and message of that failure, not with
            // the one for a write out of sequence, so the first cause is not lost.
            EXPECT_EQ(write(c.input, &taken, &e), c.finish_code);
            EXPECT_EQ(std::string(e.message), done_message);
            EXPECT_EQ(taken, 0u);
        }
        // A loop that writes until all is taken ends at the refusal.
        size_t rounds = 0;
        // If the refused write returned OK with 0 taken, `at` would not move and the loop would
        // run until the guard of 1000 rounds. A count of 0 shows that the very first write ended
        // it.
        for (size_t at = 0; at < c.input.size() && rounds < 1000; at += taken, ++rounds)
            if (write(c.input.substr(at), &taken, &e) != NARVO_OK) break;
        EXPECT_EQ(rounds, 0u);
        // One of the two is null, and its free function has to accept that.
        narvo_cstream_free(cs);
        narvo_dstream_free(ds);
    }
}

} // namespace
