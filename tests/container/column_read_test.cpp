// The projected read: the CSV of some columns, byte for byte the fields of
// those columns; COLUMNS_WHOLE wherever it would not be exact (a value that
// is not a field of the split, in any column); a damaged block anywhere
// refuses the read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "colt1/colt1.h"
#include "container/column_read.h"
#include "container/container.h"
#include "container/xz_parallel.h"
#include "test_support.h"

namespace {

using Grid = std::vector<std::vector<std::string>>;

// A table whose columns differ widely in length (a one-letter column shares
// its block with its neighbours), with quoted fields and blank values.
Grid make_grid(size_t rows) {
    Grid g;
    g.push_back({"id", "\"na,me\"", "t", "blank", "value", ""});
    for (size_t r = 0; r < rows; ++r) {
        g.push_back({std::to_string(r * 7919 % 100003), "\"n," + std::to_string(r % 97) + "\"", "x",
                     r % 3 == 0 ? "" : (r % 3 == 1 ? " " : "b"), std::to_string(r * 31 % 1000003) + ".25",
                     std::to_string(r % 10)});
    }
    return g;
}

std::string to_csv(const Grid& g, bool crlf) {
    std::string s;
    for (const auto& row : g) {
        for (size_t c = 0; c < row.size(); ++c) s += (c ? "," : "") + row[c];
        s += crlf ? "\r\n" : "\n";
    }
    return s;
}

// What container_read_columns gives for `cols` of `g`.
std::string projected(const Grid& g, const std::vector<uint32_t>& cols) {
    std::string s;
    for (const auto& row : g) {
        for (size_t k = 0; k < cols.size(); ++k) {
            const std::string& v = row[cols[k]];
            const bool quote = cols.size() == 1 && v.find_first_not_of(" \t") == std::string::npos;
            s += (k ? "," : "") + (quote ? "\"" + v + "\"" : v);
        }
        s += "\n";
    }
    return s;
}

// The container of the COLT1 text `colt` standing for `csv_len` bytes of
// table, at preset 0, in blocks at the sections when `threads` is 2 or
// more, in one block otherwise.
std::string pack_text(ByteBuffer colt, uint64_t csv_len, int threads) {
    BlockPlan plan;
    if (threads > 1) {
        EXPECT_EQ(container_plan_blocks(colt.data, colt.len, 0, 1, &plan), 0);
    }
    const XzSettings xz{0, threads, {nullptr, nullptr}};
    unsigned char* image = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(container_pack(&colt, csv_len, 0, 0, threads > 1 ? &plan : nullptr, xz, &image, &n), PACK_OK);
    std::string out(reinterpret_cast<const char*>(image), n);
    std::free(image);
    return out;
}

// The COLT1 text of the rows of `g` (all of one length, each ended by LF)
// as given, whether or not the split would cut them so: the decoder joins
// its values into to_csv(g, false).
ByteBuffer text_of(const Grid& g) {
    std::string t = "COLT1 " + std::to_string(g.size()) + " " + std::to_string(g[0].size()) + " 0 1 1\n";
    for (size_t c = 0; c < g[0].size(); ++c) {
        std::string blob;
        for (size_t r = 0; r < g.size(); ++r) blob += (r ? "\n" : "") + g[r][c];
        t += "COL " + std::to_string(blob.size()) + "\n" + blob;
    }
    ByteBuffer b{};
    EXPECT_EQ(bytebuf_append(&b, bytes(t), t.size()), 0);
    return b;
}

// The container of `csv` at preset 0, in blocks at the sections when
// `threads` is 2 or more, in one block otherwise.
std::string pack(const std::string& csv, int threads) {
    ByteBuffer colt{};
    const char* message = nullptr;
    EXPECT_EQ(colt1_encode(bytes(csv), csv.size(), &colt, &message), 0);
    return pack_text(colt, csv.size(), threads);
}

int read_columns(const std::string& container, uint64_t table_cols, const std::vector<uint32_t>& cols,
                 std::string* csv, int threads = 3) {
    ByteBuffer out{};
    const int rc = container_read_columns(bytes(container), container.size(), table_cols, cols.data(), cols.size(),
                                          threads, &out);
    *csv = str(out);
    std::free(out.data);
    return rc;
}

const Grid GRID = make_grid(40000);
const std::string LF_CONTAINER = pack(to_csv(GRID, false), 2);

TEST(ColumnRead, ProjectsTheColumnsAskedFor) {
    const std::string crlf = pack(to_csv(GRID, true), 2);
    struct Case {
        const char* name;
        const std::string* container;
        std::vector<uint32_t> cols;
    };
    const Case cases[] = {
        {"first", &LF_CONTAINER, {0}},
        {"quoted", &LF_CONTAINER, {1}},
        {"short, sharing a block", &LF_CONTAINER, {2}},
        {"blank values quoted", &LF_CONTAINER, {3}},
        {"last, empty name", &LF_CONTAINER, {5}},
        {"two apart", &LF_CONTAINER, {0, 4}},
        {"all but one", &LF_CONTAINER, {0, 1, 2, 3, 5}},
        {"CR LF table", &crlf, {1, 3}},
        {"CR LF, one column", &crlf, {4}},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 4}) {
            std::string csv;
            ASSERT_EQ(read_columns(*c.container, 6, c.cols, &csv, threads), COLUMNS_OK) << c.name;
            EXPECT_EQ(csv, projected(GRID, c.cols)) << c.name << ", threads " << threads;
        }
    }
}

TEST(ColumnRead, LeavesToTheWholeDecodeWhatItCannotProjectExactly) {
    std::string ragged = to_csv(GRID, false);
    ragged += "1,2\n";
    const std::string header_only = pack("a,b,c\n", 2);
    Grid lone_cr = GRID;
    lone_cr[7][1] = "\"a\rb\"";
    struct Case {
        const char* name;
        std::string container;
        uint64_t table_cols;
        std::vector<uint32_t> cols;
    };
    const Case cases[] = {
        {"one block", pack(to_csv(GRID, false), 1), 6, {1}},
        {"ragged rows", pack(ragged, 2), 6, {1}},
        {"a CR in a value read", pack(to_csv(lone_cr, false), 2), 6, {1}},
        {"one column", pack("a\n1\n2\n", 2), 1, {0}},
        {"header only, one block", header_only, 3, {1}},
        {"other column count", LF_CONTAINER, 7, {1}},
        {"out of order", LF_CONTAINER, 6, {3, 1}},
        {"out of range", LF_CONTAINER, 6, {6}},
        {"no columns", LF_CONTAINER, 6, {}},
        {"not a container", "NARVO001 and no more", 6, {1}},
    };
    for (const Case& c : cases) {
        std::string csv;
        EXPECT_EQ(read_columns(c.container, c.table_cols, c.cols, &csv), COLUMNS_WHOLE) << c.name;
        EXPECT_EQ(csv, "") << c.name;
    }
}

// The block that holds the middle of column `col`'s section.
XzBlockPlace block_of_column(const std::string& container, uint32_t col) {
    const auto* stream = bytes(container) + CONTAINER_HEADER_SIZE;
    GrowArray<XzBlockPlace> places{8};
    lzma_check check;
    uint64_t total = 0;
    EXPECT_EQ(xz_block_places(stream, container.size() - CONTAINER_HEADER_SIZE, &places, &check, &total), 0);
    std::string text(total, '\0');
    for (uint64_t b = 0; b < places.size; ++b)
        EXPECT_EQ(xz_decode_block(stream, check, places[b], reinterpret_cast<unsigned char*>(text.data())), 0);
    GrowArray<uint64_t> starts{8};
    EXPECT_EQ(colt1_section_starts(bytes(text), text.size(), &starts), 0);
    const uint64_t middle = (starts[col + 1] + starts[col + 2]) / 2; // after the header line's start
    for (uint64_t b = 0; b < places.size; ++b) {
        if (places[b].out_at <= middle && middle < places[b].out_at + places[b].size) return places[b];
    }
    ADD_FAILURE() << "no block holds column " << col;
    return places[0];
}

TEST(ColumnRead, ADamagedBlockOfAColumnReadIsRefused) {
    const XzBlockPlace value = block_of_column(LF_CONTAINER, 4);
    const XzBlockPlace id = block_of_column(LF_CONTAINER, 0);
    ASSERT_NE(value.in_at, id.in_at);
    // A byte of its data, or of its check (the last bytes of the block).
    for (uint64_t at : {value.in_at + value.total / 2, value.in_at + value.unpadded - 1}) {
        std::string damaged = LF_CONTAINER;
        damaged[CONTAINER_HEADER_SIZE + at] ^= 0x40;
        std::string csv;
        EXPECT_EQ(read_columns(damaged, 6, {4}, &csv), COLUMNS_WHOLE) << at;
        EXPECT_EQ(read_columns(damaged, 6, {0, 4}, &csv), COLUMNS_WHOLE) << at;
    }
    // The check of a block of no column read is verified too: the read of
    // another column refuses it, as the whole decode does.
    std::string damaged = LF_CONTAINER;
    damaged[CONTAINER_HEADER_SIZE + value.in_at + value.unpadded - 1] ^= 0x40;
    std::string csv;
    EXPECT_EQ(read_columns(damaged, 6, {0}, &csv), COLUMNS_WHOLE);
    EXPECT_EQ(csv, "");
}

// GRID with the values `changed` ({row, column, value}) put in its place.
struct Change {
    size_t row, col;
    std::string value;
};

Grid changed(std::initializer_list<Change> changes) {
    Grid g = GRID;
    for (const Change& c : changes) g[c.row][c.col] = c.value;
    return g;
}

TEST(ColumnRead, ATextWhoseValuesTheSplitNeverMakesIsLeftToTheWholeDecode) {
    // Each grid is written as a COLT1 text value by value: the whole decode
    // joins them into to_csv(g), where a parser sees other fields (or rows)
    // than the values of the columns read, whichever columns those are.
    struct Case {
        const char* name;
        Grid grid;
    };
    const Case cases[] = {
        {"a value opens a quote, the next closes it", changed({{7, 1, "\"a"}, {7, 2, "b\""}})},
        {"a quote never closed", changed({{9, 3, "\"open"}})},
        {"a doubled quote does not close", changed({{9, 1, "\"ab\"\""}})},
        {"a comma in an unquoted value", changed({{11, 2, "x,y"}})},
        {"a comma after the closing quote", changed({{11, 1, "\"a\"b,c"}})},
        {"a lone CR in a column not read", changed({{13, 3, "a\rb"}})},
        {"a CR at a value's end", changed({{13, 5, "7\r"}})},
    };
    for (const Case& c : cases) {
        const std::string container = pack_text(text_of(c.grid), to_csv(c.grid, false).size(), 2);
        for (const std::vector<uint32_t>& cols : {std::vector<uint32_t>{0}, {4}, {0, 4}, {1, 2}}) {
            std::string csv;
            EXPECT_EQ(read_columns(container, 6, cols, &csv), COLUMNS_WHOLE) << c.name << ", " << cols.size();
            EXPECT_EQ(csv, "") << c.name;
        }
    }
    // Fields the split does make, read as they are.
    const Grid fields = changed({{7, 1, "\"a\"\"b\""}, {8, 1, "\"a\"b\"c"}, {9, 2, "a\"b"}, {10, 1, "\"x,y\""},
                                 {11, 3, "\"\""}, {12, 1, "\"\"\"\""}});
    const std::string container = pack_text(text_of(fields), to_csv(fields, false).size(), 2);
    for (const std::vector<uint32_t>& cols : {std::vector<uint32_t>{1}, {1, 2, 3}, {0, 5}}) {
        std::string csv;
        ASSERT_EQ(read_columns(container, 6, cols, &csv), COLUMNS_OK) << cols.size();
        EXPECT_EQ(csv, projected(fields, cols));
    }
    // A header whose original size is not the table's.
    std::string csv;
    const std::string other = pack_text(text_of(GRID), to_csv(GRID, false).size() + 1, 2);
    EXPECT_EQ(read_columns(other, 6, {0}, &csv), COLUMNS_WHOLE);
}

TEST(ColumnRead, ValueIsField) {
    struct Case {
        const char* value;
        bool field;
    };
    const Case cases[] = {
        {"", true},           {"plain", true},        {"a\"b", true},       {"\"a,b\"", true},
        {"\"a\"\"b\"", true}, {"\"a\"tail", true},    {"\"\"", true},        {"\"", false},
        {"\"ab", false},      {"\"ab\"\"", false},    {"a,b", false},       {"\"a\"b,c", false},
        {"a\rb", false},      {"\"a\rb\"", false},    {"\"a\"\"\"", true},   {"x\"\"", true},
    };
    for (const Case& c : cases) {
        const std::string v = c.value;
        EXPECT_EQ(column_value_is_field(bytes(v), v.size()), c.field) << v;
    }
}

} // namespace
