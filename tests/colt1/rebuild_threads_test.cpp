// The rebuild split over threads gives the one-thread rebuild's bytes, in
// order, for every shape of table, through an exact window and through a
// small window that is flushed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>

#include "colt1/colt1.h"
#include "test_support.h"

namespace {

struct Shape {
    const char* name;
    size_t bytes;     // about this much CSV
    int cols;         // fields of a full row
    bool ragged;      // rows of 1..cols fields
    bool crlf;
    bool final_newline;
    int max_value;    // longest value; 0: every value empty
};

// Adds whole rows until the size is reached, so the table can run past `bytes` by part of a row.
// The fixed seed gives the same table on every run. Values are lowercase letters only, so no field
// needs quoting.
std::string make_table(const Shape& s, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    const char* eol = s.crlf ? "\r\n" : "\n";
    while (out.size() < s.bytes) {
        const int n = s.ragged ? 1 + static_cast<int>(rng() % static_cast<unsigned>(s.cols)) : s.cols;
        for (int c = 0; c < n; ++c) {
            if (c > 0) out += ',';
            // The + 1 makes the longest value reachable: a `max_value` of 12 gives lengths 0 to
            // 12, so empty fields turn up among the full ones.
            const int len = s.max_value == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(s.max_value + 1));
            for (int i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 26);
        }
        out += eol;
    }
    // Cuts only the last row's ending, two bytes for CR LF and one for LF; the row's fields stay.
    if (!s.final_newline) out.resize(out.size() - (s.crlf ? 2 : 1));
    return out;
}

struct Collect {
    std::string got;
    int calls = 0;
};

// Appends a copy in call order, because the window behind `data` is filled again after a flush; a
// piece out of order would show up in `got`.
int collect(void* ctx, const unsigned char* data, uint64_t n) {
    auto* c = static_cast<Collect*>(ctx);
    c->got.append(reinterpret_cast<const char*>(data), n);
    ++c->calls;
    return 0;
}

// Counts before it stores, so the third piece is refused and `got` keeps just the first two.
int stop_at_third(void* ctx, const unsigned char* data, uint64_t n) {
    auto* c = static_cast<Collect*>(ctx);
    if (++c->calls == 3) return 7;
    c->got.append(reinterpret_cast<const char*>(data), n);
    return 0;
}

TEST(Colt1RebuildThreaded, SameBytesAsOneThread) {
    // The extremes matter here: a row of "empty_values" is 39 commas and an LF, 40 bytes and so
    // over 78,000 rows, while "few_long_rows" averages about 400 KB a row and has only a few rows
    // to share out.
    const Shape shapes[] = {
        {"uniform", 5u << 20, 6, false, false, true, 12},
        {"ragged", 5u << 20, 9, true, false, true, 10},
        {"crlf_no_final_newline", 4u << 20, 4, false, true, false, 20},
        {"ragged_crlf_no_final_newline", 4u << 20, 5, true, true, false, 8},
        {"one_column", 3u << 20, 1, false, false, true, 30},
        {"wide", 6u << 20, 3000, false, false, true, 3},
        {"empty_values", 3u << 20, 40, false, false, true, 0},
        {"few_long_rows", 6u << 20, 2, false, false, false, 400000},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const std::string csv = make_table(s, 11);
        ByteBuffer text{};
        const char* message = nullptr;
        ASSERT_EQ(colt1_encode(bytes(csv), csv.size(), &text, &message), 0);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            Colt1Plan plan;
            ASSERT_EQ(colt1_validate(text.data, text.len, &plan, &message), 0);
            ByteBuffer whole{};
            ASSERT_EQ(colt1_rebuild_buffer(&plan, &whole, threads), 0);
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of CSV.
            EXPECT_TRUE(str(whole) == csv);
            std::free(whole.data);

            // Far smaller than any of these tables, the smallest being 3 MiB, so the rebuild has
            // to flush again and again.
            unsigned char window[4096];
            Collect sink_out;
            ByteSink sink{window, sizeof window, collect, &sink_out};
            EXPECT_EQ(colt1_rebuild_threaded(&plan, &sink, threads), 0);
            EXPECT_TRUE(sink_out.got == csv);
            EXPECT_GT(sink_out.calls, 2);
        }
        std::free(text.data);
    }
}

TEST(Colt1RebuildThreaded, StopsWhenTheSinkAsks) {
    const Shape s{"uniform", 5u << 20, 6, false, false, true, 12};
    const std::string csv = make_table(s, 5);
    ByteBuffer text{};
    const char* message = nullptr;
    ASSERT_EQ(colt1_encode(bytes(csv), csv.size(), &text, &message), 0);
    Colt1Plan plan;
    ASSERT_EQ(colt1_validate(text.data, text.len, &plan, &message), 0);
    // With room for a single byte the output can't fit, so the sink is sure to be called a third
    // time.
    unsigned char window[1];
    Collect out;
    ByteSink sink{window, sizeof window, stop_at_third, &out};
    // The sink's own value, 7, must come back unchanged.
    EXPECT_EQ(colt1_rebuild_threaded(&plan, &sink, 4), 7);
    EXPECT_EQ(out.calls, 3); // nothing more is handed over once it said stop
    // The sizes of the two accepted pieces are left open; together they must be the start of the
    // CSV.
    EXPECT_EQ(out.got, csv.substr(0, out.got.size()));
    std::free(text.data);
}

} // namespace
