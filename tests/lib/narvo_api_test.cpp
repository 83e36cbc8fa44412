// The C interface against the program: every call gives the bytes, fields,
// verdicts and messages that the narvo binary of the same build gives for
// the same input, options and thread count.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "narvo.h"

namespace {

// ---- the program, run on files in a scratch folder ----

struct ProgramRun {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

class Scratch {
  public:
    Scratch() {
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
    const std::string path = s.path("gen.csv");
    std::string cmd = "'" NARVO_GENCSV "' " + std::to_string(bytes) + " " + std::to_string(seed);
    if (option != nullptr) cmd += std::string(" ") + option;
    cmd += " >'" + path + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(path);
}

// ---- the library's results as strings ----

std::string text(const narvo_buffer& b) {
    return b.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data), b.size);
}

struct Result {
    int rc;
    std::string bytes;
    narvo_error err;
};

Result compress(const std::string& csv, int preset, int extreme, int threads) {
    narvo_options o;
    narvo_options_init(&o);
    o.preset = preset;
    o.extreme = extreme;
    o.threads = threads;
    Result r{};
    narvo_buffer out{nullptr, 0};
    r.rc = narvo_compress(csv.data(), csv.size(), &o, &out, &r.err);
    r.bytes = text(out);
    narvo_free(&out);
    return r;
}

Result decompress(const std::string& container, int threads) {
    Result r{};
    narvo_buffer out{nullptr, 0};
    r.rc = narvo_decompress(container.data(), container.size(), threads, &out, &r.err);
    r.bytes = text(out);
    narvo_free(&out);
    return r;
}

Result colt1_encode(const std::string& csv) {
    Result r{};
    narvo_buffer out{nullptr, 0};
    r.rc = narvo_colt1_encode(csv.data(), csv.size(), &out, &r.err);
    r.bytes = text(out);
    narvo_free(&out);
    return r;
}

Result colt1_decode(const std::string& colt, int threads) {
    Result r{};
    narvo_buffer out{nullptr, 0};
    r.rc = narvo_colt1_decode(colt.data(), colt.size(), threads, &out, &r.err);
    r.bytes = text(out);
    narvo_free(&out);
    return r;
}

// The 26 header bytes with sizes least significant byte first.
std::string header(uint64_t original, uint64_t transposed, int preset, int extreme) {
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

class SameAsProgram : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameAsProgram, CompressDecompressInfoAndColt1) {
    const SameCase& c = GetParam();
    Scratch s;
    const std::string csv = c.bytes == 0 ? std::string() : gencsv(c.bytes, 7, c.option, s);
    ASSERT_EQ(csv.empty(), c.bytes == 0) << c.name << ": gencsv gave no table";
    const std::string in = s.path("in.csv"), packed = s.path("in.narvo"), colt = s.path("in.colt1");
    write_file(in, csv);

    std::vector<std::string> args{"c"};
    if (c.preset != 6) args.insert(args.end(), {"-p", std::to_string(c.preset)});
    if (c.extreme != 0) args.push_back("-e");
    args.insert(args.end(), {in, packed});
    const ProgramRun prog = run_narvo(args, c.threads, s);
    ASSERT_EQ(prog.status, 0) << c.name << ": narvo c: " << prog.err;
    const std::string expected = read_file(packed);

    const Result lib = compress(csv, c.preset, c.extreme, c.threads);
    ASSERT_EQ(lib.rc, NARVO_OK) << c.name << ": " << lib.err.message;
    ASSERT_EQ(lib.bytes.size(), expected.size()) << c.name << ": container length differs from narvo c";
    EXPECT_TRUE(lib.bytes == expected) << c.name << ": container bytes differ from narvo c";

    const Result back = decompress(lib.bytes, c.threads);
    ASSERT_EQ(back.rc, NARVO_OK) << c.name << ": " << back.err.message;
    EXPECT_TRUE(back.bytes == csv) << c.name << ": decompress did not give the table back";

    narvo_info info{};
    narvo_error err{};
    ASSERT_EQ(narvo_read_info(lib.bytes.data(), lib.bytes.size(), &info, &err), NARVO_OK) << c.name;
    const ProgramRun shown = run_narvo({"info", packed}, 1, s);
    char line[512];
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
    EXPECT_EQ(enc.bytes.size(), info.transposed_size) << c.name;
    const Result dec = colt1_decode(enc.bytes, c.threads);
    ASSERT_EQ(dec.rc, NARVO_OK) << c.name << ": " << dec.err.message;
    EXPECT_TRUE(dec.bytes == csv) << c.name << ": COLT1 decode did not give the table back";
}

INSTANTIATE_TEST_SUITE_P(Tables, SameAsProgram, ::testing::ValuesIn(SAME_CASES),
                         [](const ::testing::TestParamInfo<SameCase>& i) { return std::string(i.param.name); });

// ---- failures: the program's message and a code ----

enum class Call { Compress, Decompress, Check, Colt1Encode, Colt1Decode };

struct FailCase {
    const char* name;
    Call call;
    std::string input;
    int code;
    std::string message;
};

const std::string GOOD_CSV = "id,name\n1,ann\n2,\"bob, jr\"\n";
const std::string MIXED = "a,b\r\n1,2\n";
const std::string RAW_NEWLINE = "a,b\n\"x\ny\",2\n";
const std::string MSG_MIXED =
    "mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them";
const std::string MSG_RAW_NEWLINE =
    "field contains a raw newline (embedded newlines in quoted fields are not supported by the COLT1 transpose)";

std::string good_container() { return compress(GOOD_CSV, 6, 0, 1).bytes; }
std::string good_colt1() { return colt1_encode(GOOD_CSV).bytes; }

std::string with_byte(std::string s, size_t at, char c) {
    s[at] = c;
    return s;
}

std::vector<FailCase> fail_cases() {
    const std::string box = good_container();
    const std::string colt = good_colt1();
    const uint64_t t = colt.size(), n = GOOD_CSV.size();
    const std::string stream = box.substr(NARVO_HEADER_SIZE);
    const std::string bad_text = "COLT1 x\n";
    const std::string t1 = std::to_string(t + 1), n1 = std::to_string(n + 1);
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
    const ProgramRun r = call == Call::Check ? run_narvo({cmd, in}, 1, s) : run_narvo({cmd, in, out}, 1, s);
    *status = r.status;
    const std::string prefix = call == Call::Check ? "FAIL " + in + ": " : "narvo: " + in + ": ";
    const std::string& line = call == Call::Check ? r.out : r.err;
    if (line.compare(0, prefix.size(), prefix) != 0 || line.empty() || line.back() != '\n') return "<" + line + ">";
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

TEST(Failures, CodeAndTheProgramsMessage) {
    Scratch s;
    for (const FailCase& c : fail_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.input.empty() && c.call != Call::Decompress) << "fixture not built";
        narvo_error err{};
        narvo_buffer out{nullptr, 0};
        const std::string& in = c.input;
        int rc = 0;
        switch (c.call) {
        case Call::Compress: rc = narvo_compress(in.data(), in.size(), nullptr, &out, &err); break;
        case Call::Decompress: rc = narvo_decompress(in.data(), in.size(), 2, &out, &err); break;
        case Call::Check: rc = narvo_check(in.data(), in.size(), &err); break;
        case Call::Colt1Encode: rc = narvo_colt1_encode(in.data(), in.size(), &out, &err); break;
        case Call::Colt1Decode: rc = narvo_colt1_decode(in.data(), in.size(), 2, &out, &err); break;
        }
        EXPECT_EQ(rc, c.code) << "message: " << err.message;
        EXPECT_EQ(err.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(err.message), c.message);
        }
        EXPECT_TRUE(out.data == nullptr && out.size == 0) << "a failed call left a result";
        int status = 0;
        EXPECT_EQ(program_message(c.call, in, s, &status), std::string(err.message));
        EXPECT_EQ(status, 1);
    }
}

TEST(Failures, ArgumentsAndSize) {
    const char csv[] = "a,b\n";
    narvo_buffer out{nullptr, 0};
    narvo_info info{};
    narvo_options o;
    struct Case {
        const char* name;
        int rc;
        int code;
        const char* message;
    };
    auto with = [&](int preset, int extreme, int threads) {
        narvo_options_init(&o);
        o.preset = preset;
        o.extreme = extreme;
        o.threads = threads;
        return &o;
    };
    narvo_error e[16]{};
    const Case cases[] = {
        {"compress_null_input", narvo_compress(nullptr, 4, nullptr, &out, &e[0]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"compress_null_out", narvo_compress(csv, 4, nullptr, nullptr, &e[1]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"compress_preset_10", narvo_compress(csv, 4, with(10, 0, 1), &out, &e[2]), NARVO_ERROR_ARGUMENT,
         "preset must be 0-9"},
        {"compress_preset_-1", narvo_compress(csv, 4, with(-1, 0, 1), &out, &e[3]), NARVO_ERROR_ARGUMENT,
         "preset must be 0-9"},
        {"compress_threads_-1", narvo_compress(csv, 4, with(6, 0, -1), &out, &e[4]), NARVO_ERROR_ARGUMENT,
         "threads must be 0-16384"},
        {"decompress_threads_16385", narvo_decompress(csv, 4, 16385, &out, &e[5]), NARVO_ERROR_ARGUMENT,
         "threads must be 0-16384"},
        {"decompress_null_input", narvo_decompress(nullptr, 30, 1, &out, &e[6]), NARVO_ERROR_ARGUMENT,
         "null argument"},
        {"info_null_info", narvo_read_info(csv, 4, nullptr, &e[7]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"check_null_input", narvo_check(nullptr, 1, &e[8]), NARVO_ERROR_ARGUMENT, "null argument"},
        {"colt1_decode_null_out", narvo_colt1_decode(csv, 4, 1, nullptr, &e[9]), NARVO_ERROR_ARGUMENT,
         "null argument"},
        // The length alone is refused: the bytes behind it are never read.
        {"compress_too_large", narvo_compress(csv, size_t{NARVO_MAX_INPUT} + 1, nullptr, &out, &e[10]),
         NARVO_ERROR_TOO_LARGE, "bad size"},
        {"decompress_too_large", narvo_decompress(csv, size_t{NARVO_MAX_INPUT} + 1, 1, &out, &e[11]),
         NARVO_ERROR_TOO_LARGE, "bad size"},
        {"check_too_large", narvo_check(csv, size_t{NARVO_MAX_INPUT} + 1, &e[12]), NARVO_ERROR_TOO_LARGE,
         "bad size"},
        {"info_too_large", narvo_read_info(csv, size_t{NARVO_MAX_INPUT} + 1, &info, &e[13]), NARVO_ERROR_TOO_LARGE,
         "bad size"},
        {"colt1_encode_too_large", narvo_colt1_encode(csv, size_t{NARVO_MAX_INPUT} + 1, &out, &e[14]),
         NARVO_ERROR_TOO_LARGE, "bad size"},
        {"info_bad_header", narvo_read_info(csv, 4, &info, &e[15]), NARVO_ERROR_HEADER,
         "not an NARVO file (bad magic/header)"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.rc, c.code) << c.name;
        EXPECT_EQ(e[i].code, c.code) << c.name;
        EXPECT_STREQ(e[i].message, c.message) << c.name;
    }
    EXPECT_TRUE(out.data == nullptr && out.size == 0);
    // Without an error record the code alone comes back.
    EXPECT_EQ(narvo_compress(csv, 4, with(12, 0, 1), &out, nullptr), NARVO_ERROR_ARGUMENT);
}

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
        {13, "unknown error"},
        {-1, "unknown error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(narvo_code_text(c.code), c.text) << "code " << c.code;
}

TEST(Failures, AHeaderAnnouncingMoreThanMemoryIsOutOfMemory) {
    const std::string box = good_container();
    const std::string huge = header(GOOD_CSV.size(), uint64_t{1} << 62, 6, 0) + box.substr(NARVO_HEADER_SIZE);
    for (int threads : {1, 2}) {
        const Result r = decompress(huge, threads);
        EXPECT_EQ(r.rc, NARVO_ERROR_MEMORY) << "threads " << threads << ": " << r.err.message;
        EXPECT_STREQ(r.err.message, "out of memory") << "threads " << threads;
        EXPECT_EQ(r.err.code, NARVO_ERROR_MEMORY) << "threads " << threads;
    }
    // The header itself reads as it is.
    narvo_info info{};
    narvo_error err{};
    ASSERT_EQ(narvo_read_info(huge.data(), huge.size(), &info, &err), NARVO_OK) << err.message;
    EXPECT_EQ(info.transposed_size, uint64_t{1} << 62);
}

// ---- verdicts, headers, defaults ----

TEST(Check, AcceptsWhatTheProgramAccepts) {
    Scratch s;
    const char* tables[] = {"", "a", "a,b\r\nc,d\r\n", "x,,\n\"q\"\"q\",2\n3", "\n\n\n"};
    for (const char* t : tables) {
        const std::string csv = t;
        narvo_error err{};
        EXPECT_EQ(narvo_check(csv.data(), csv.size(), &err), NARVO_OK) << "'" << csv << "': " << err.message;
        write_file(s.path("t.csv"), csv);
        const ProgramRun r = run_narvo({"test", s.path("t.csv")}, 1, s);
        EXPECT_EQ(r.status, 0) << "'" << csv << "': " << r.out;
        EXPECT_EQ(err.code, NARVO_OK);
        EXPECT_STREQ(err.message, "");
    }
}

TEST(Info, FieldsOfTheHeaderAlone) {
    struct Case {
        uint64_t original, transposed;
        int preset, extreme;
    };
    const Case cases[] = {{0, 0, 0, 0}, {12345, 678, 9, 1}, {UINT64_MAX, uint64_t{1} << 40, 3, 0}};
    for (const Case& c : cases) {
        const std::string h = header(c.original, c.transposed, c.preset, c.extreme) + "anything";
        narvo_info info{};
        narvo_error err{};
        ASSERT_EQ(narvo_read_info(h.data(), h.size(), &info, &err), NARVO_OK) << err.message;
        EXPECT_EQ(info.original_size, c.original);
        EXPECT_EQ(info.transposed_size, c.transposed);
        EXPECT_EQ(info.preset, c.preset);
        EXPECT_EQ(info.extreme, c.extreme);
        EXPECT_EQ(info.container_size, h.size());
    }
}

TEST(Library, VersionDefaultsAndFree) {
    EXPECT_STREQ(narvo_version(), NARVO_PROJECT_VERSION);
    EXPECT_STREQ(NARVO_VERSION_STRING, NARVO_PROJECT_VERSION);
    EXPECT_EQ(narvo_version_number(), static_cast<unsigned>(NARVO_VERSION_NUMBER));
    const std::string help = "narvo " NARVO_PROJECT_VERSION " - ";
    Scratch s;
    EXPECT_EQ(run_narvo({"--help"}, 1, s).out.compare(0, help.size(), help), 0) << "the program's help text names another version";

    narvo_options o{-5, 7, 9};
    narvo_options_init(&o);
    EXPECT_EQ(o.preset, 6);
    EXPECT_EQ(o.extreme, 0);
    EXPECT_EQ(o.threads, 1);
    // Null options are the defaults.
    const Result with_defaults = compress(GOOD_CSV, 6, 0, 1);
    narvo_buffer out{nullptr, 0};
    ASSERT_EQ(narvo_compress(GOOD_CSV.data(), GOOD_CSV.size(), nullptr, &out, nullptr), NARVO_OK);
    EXPECT_TRUE(text(out) == with_defaults.bytes);
    narvo_free(&out);
    EXPECT_TRUE(out.data == nullptr && out.size == 0);
    narvo_free(&out);
    narvo_free(nullptr);
}

// ---- calls at the same time ----

TEST(Threads, TwoCallsOnDifferentDataAtOnce) {
    Scratch s;
    const std::string tables[2] = {gencsv(1500000, 1, nullptr, s), gencsv(1200000, 2, "crlf", s)};
    ASSERT_FALSE(tables[0].empty() || tables[1].empty()) << "gencsv gave no table";
    // What each call gives alone.
    std::string alone[2];
    for (int i = 0; i < 2; ++i) {
        const Result r = compress(tables[i], 0, 0, 2);
        ASSERT_EQ(r.rc, NARVO_OK) << r.err.message;
        alone[i] = r.bytes;
    }
    Result packed[2], unpacked[2];
    {
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&, i] {
                for (int round = 0; round < 2; ++round) {
                    packed[i] = compress(tables[i], 0, 0, 2);
                    unpacked[i] = decompress(alone[1 - i], 2);
                }
            });
        }
        for (std::thread& t : callers) t.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(packed[i].rc, NARVO_OK) << "table " << i << ": " << packed[i].err.message;
        EXPECT_TRUE(packed[i].bytes == alone[i]) << "table " << i << ": compressed alongside another call differs";
        EXPECT_EQ(unpacked[i].rc, NARVO_OK) << "table " << 1 - i << ": " << unpacked[i].err.message;
        EXPECT_TRUE(unpacked[i].bytes == tables[1 - i]) << "table " << 1 - i << ": decompressed bytes differ";
    }
}

} // namespace
