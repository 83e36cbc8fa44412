/*
 * Builds test inputs and expected outputs as byte strings, and records what a placed sink
 * receives. A CSV goes through the real encoder to give COLT1 text, which is then packed with
 * liblzma behind a header written here byte by byte. Failed steps in the builders are mostly
 * reported with EXPECT, which lets a function that returns a value carry on. The sink callbacks
 * share one record: start sizes it, puts fill it, and the final check reads the counts.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Works in one pass from the left, so an escaped backslash followed by n gives a backslash and an
// n, not a newline. A lone backslash at the end is kept.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        default: out += c; break; // \" and \\ stand for themselves
        }
    }
    return out;
}

} // namespace

std::string colt_of(const std::string& csv) {
    ByteBuffer out{};
    const char* message = nullptr;
    EXPECT_EQ(colt1_encode(bytes(csv), csv.size(), &out, &message), 0);
    std::string t = str(out);
    std::free(out.data);
    return t;
}

std::string container_of(const std::string& csv, int preset) {
    const std::string colt = colt_of(csv);
    // The single-call encoder cannot grow its output, so the string starts at liblzma's worst-case
    // size and the unused tail is cut off below.
    std::string xz(lzma_stream_buffer_bound(colt.size()), '\0');
    size_t xz_len = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(static_cast<uint32_t>(preset), LZMA_CHECK_CRC64, nullptr, bytes(colt),
                                      colt.size(), reinterpret_cast<uint8_t*>(xz.data()), &xz_len, xz.size()),
              LZMA_OK);
    return header_bytes("NARVO001", csv.size(), colt.size(), preset, 0) + xz.substr(0, xz_len);
}

std::string number_table(int rows, int cols, bool ragged) {
    std::string s;
    for (int r = 0; r < rows; ++r) {
        // With 4 columns, row 1 gets 2 fields, row 4 gets 1, and row 7 gets all 4. A ragged table
        // of two or more rows needs cols above zero for the remainder.
        const int n = ragged && r % 3 == 1 ? 1 + r % cols : cols;
        for (int c = 0; c < n; ++c) {
            if (c > 0) s += ',';
            s += std::to_string(r * 7 + c * 13) + (c % 2 ? "x" : "");
        }
        s += '\n';
    }
    return s;
}

std::vector<TableCase> load_case_table(const std::string& name) {
    std::ifstream in(std::string(NARVO_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << name;
    std::vector<TableCase> cases;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Skipped lines still count, so the number matches the file. An input that starts with #
        // can be written with a backslash before it.
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << name << ":" << number;
        // Without this skip, npos + 1 would wrap to 0 and the whole line would be taken as the
        // expected text.
        if (tab == std::string::npos) continue;
        std::string expected = line.substr(tab + 1);
        bool rejected = !expected.empty() && expected[0] == '!';
        // The mark is tested before unescaping, so an accepted text can start with an escaped
        // exclamation mark. A rejection message is kept raw, backslashes included.
        cases.push_back({number, unescape(line.substr(0, tab)), rejected ? expected.substr(1) : unescape(expected),
                         rejected});
    }
    return cases;
}

std::string header_bytes(const char* magic, uint64_t original, uint64_t transposed, int preset, int extreme) {
    std::string h(magic, 8);
    // The cast keeps the low byte of each shift: 258 gives 2, 1 and then six zeros.
    for (int i = 0; i < 8; ++i) h += static_cast<char>(original >> (8 * i));
    for (int i = 0; i < 8; ++i) h += static_cast<char>(transposed >> (8 * i));
    h += static_cast<char>(preset);
    h += static_cast<char>(extreme);
    return h;
}

std::string show(const std::string& s) {
    std::string out;
    // Unsigned, so that bytes from 128 up count as above 126 instead of negative.
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 32 || c > 126) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

// The anchors make the match cover the whole output, not a part of it: a.b becomes ^a\.b$.
std::string literal_regex(const std::string& s) {
    std::string out = "^";
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out + "$";
}

std::string make_temp_dir() {
    std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/narvo-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl itself holds the finished path.
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    return tmpl;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

namespace {

int placed_start(void* ctx, uint64_t total) {
    auto* p = static_cast<Placed*>(ctx);
    if (p->starts++ != 0) p->bad = true;
    // Text and counts get their full size here, so puts never resize them and can write to
    // separate ranges at once.
    p->text.assign(total, '\0');
    p->times = std::make_unique<std::atomic<unsigned char>[]>(total);
    if (p->on_start != nullptr) p->on_start(p->arg);
    return 0;
}

int placed_put(void* ctx, uint64_t offset, const unsigned char* data, uint64_t n) {
    auto* p = static_cast<Placed*>(ctx);
    // The offset is checked first so that the subtraction cannot wrap. With 10 bytes, offset 8 and
    // n 3, 3 exceeds the 2 left and the piece is marked bad. Returning 0 anyway leaves the verdict
    // to the test.
    if (p->starts != 1 || n == 0 || offset > p->text.size() || n > p->text.size() - offset) {
        p->bad = true;
        return 0;
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (p->times[offset + i].fetch_add(1) != 0) p->bad = true; // every byte is put once
        p->text[offset + i] = static_cast<char>(data[i]);
    }
    ++p->pieces;
    return 0;
}

} // namespace

PlacedSink placed_sink(Placed* p) { return PlacedSink{placed_start, placed_put, p, p->concurrent}; }

// Finds gaps, which the puts cannot notice themselves. An empty text passes, even when start never
// ran.
bool all_put_once(const Placed& p) {
    for (uint64_t i = 0; i < p.text.size(); ++i) {
        if (p.times[i].load() != 1) return false;
    }
    return true;
}

void limit_address_space(unsigned long room) {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    struct rlimit lim;
    // The first statm field counts pages, hence the page size factor. Lowering the hard limit too
    // keeps an unprivileged process from raising it again.
    lim.rlim_cur = lim.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + room;
    setrlimit(RLIMIT_AS, &lim);
}
