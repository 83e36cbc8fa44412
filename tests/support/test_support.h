// Helpers shared by the unit tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "colt1/colt1.h"
#include "core/bytebuf.h"

#if defined(__SANITIZE_ADDRESS__)
#define NARVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NARVO_ASAN 1
#endif
#endif

// One line of a case table under tests/data: an input, and either the
// expected output or (when `rejected`) the expected message.
struct TableCase {
    int line;
    std::string input;
    std::string expected;
    bool rejected;
};

// Reads a case table: input TAB expected, with \n \r \t \0 \" \\ escapes;
// an expected text that starts with '!' is a rejection message.
std::vector<TableCase> load_case_table(const std::string& name);

// The bytes of a buffer as a string.
inline std::string str(const ByteBuffer& b) {
    return b.len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data), b.len);
}

inline const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The 26 bytes of a container header, written out field by field: the
// 8-byte magic, both sizes little-endian, the preset and extreme bytes.
std::string header_bytes(const char* magic, uint64_t original, uint64_t transposed, int preset, int extreme);

// The COLT1 text of `csv` (which the transpose must take).
std::string colt_of(const std::string& csv);

// A container of `csv` made the way the c command makes it without
// threads: the header, then the text as one .xz stream at `preset`.
std::string container_of(const std::string& csv, int preset = 1);

// A table of `rows` rows of `cols` numeric columns (every other one with a
// letter after it); a ragged table drops fields from every third row.
std::string number_table(int rows, int cols, bool ragged);

// A printable form of bytes for failure messages.
std::string show(const std::string& s);

// A regex that matches exactly the literal text (for death-test output).
std::string literal_regex(const std::string& s);

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// A PlacedSink's context that records what it is given: the text it puts
// together, how often each byte was put, and any call out of order, piece
// out of place or byte put twice as a failure (`bad`); `on_start`, when
// set, runs inside start (between the encoder's passes). The sink takes
// concurrent puts (unless `concurrent` is cleared) and records them without
// a lock, so that puts from several threads meet only where they overlap.
struct Placed {
    bool concurrent = true;
    int starts = 0;
    std::string text;
    std::unique_ptr<std::atomic<unsigned char>[]> times; // puts of each byte of the text
    std::atomic<bool> bad{false};
    std::atomic<uint64_t> pieces{0};
    void (*on_start)(void* arg) = nullptr;
    void* arg = nullptr;
};

// The sink that records into `p`.
PlacedSink placed_sink(Placed* p);

// Whether every byte of the text that `p` recorded was put exactly once.
bool all_put_once(const Placed& p);

// Lets this process map only `room` bytes more than it has mapped now
// (RLIMIT_AS), for a death-test child that must run short of memory.
void limit_address_space(unsigned long room);
