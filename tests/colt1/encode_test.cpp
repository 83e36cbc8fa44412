#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "colt1/colt1.h"
#include "colt1/encode_internal.h"
#include "reference.h"
#include "test_support.h"

namespace {

TEST(Colt1Encode, CaseTable) {
    auto cases = load_case_table("encode_cases.txt");
    ASSERT_FALSE(cases.empty());
    for (const TableCase& c : cases) {
        // An exactly sized copy, so that the sanitizers see any read past the end.
        unsigned char* in = static_cast<unsigned char*>(std::malloc(c.input.size() + (c.input.empty() ? 1 : 0)));
        std::memcpy(in, c.input.data(), c.input.size());
        ByteBuffer out{};
        const char* message = nullptr;
        int rc = colt1_encode(in, c.input.size(), &out, &message);
        if (c.rejected) {
            EXPECT_EQ(rc, -1) << "line " << c.line;
            EXPECT_STREQ(message, c.expected.c_str()) << "line " << c.line;
            EXPECT_EQ(out.data, nullptr) << "line " << c.line;
            EXPECT_EQ(out.len, 0u) << "line " << c.line;
        } else {
            EXPECT_EQ(rc, 0) << "line " << c.line << ": " << (message ? message : "");
            EXPECT_EQ(show(str(out)), show(c.expected)) << "line " << c.line << " input " << show(c.input);
        }
        std::free(out.data);
        std::free(in);
    }
}

// A row wider than every other row and many short rows: the column pass
// walks every row for every column.
TEST(Colt1Encode, WideRowAmongShortRows) {
    std::string csv;
    for (int i = 0; i < 300; ++i) csv += (i ? "," : "") + std::to_string(i);
    csv += "\n";
    for (int r = 0; r < 50; ++r) csv += "x\n";
    ByteBuffer out{};
    const char* message = nullptr;
    ASSERT_EQ(colt1_encode(bytes(csv), csv.size(), &out, &message), 0);
    std::string text = str(out);
    EXPECT_EQ(text.substr(0, 20), "COLT1 51 300 0 1 0\nC");
    ByteBuffer back{};
    ASSERT_EQ(colt1_decode(out.data, out.len, &back, &message), 0);
    EXPECT_EQ(str(back), csv);
    std::free(out.data);
    std::free(back.data);
}

std::string table(uint64_t rows, uint64_t cols, uint64_t width, bool ragged) {
    std::string s;
    for (uint64_t r = 0; r < rows; ++r) {
        uint64_t k = ragged ? 1 + (r * 7) % cols : cols;
        for (uint64_t c = 0; c < k; ++c) {
            if (c > 0) s += ',';
            s += std::string(width, static_cast<char>('a' + (r + c) % 26));
        }
        s += '\n';
    }
    return s;
}

// The placed text is colt1_encode's, byte for byte, with every byte put
// once: small tables, columns many slots long, a ragged table, and a table
// too wide for slots (built whole and placed in one piece).
TEST(Colt1EncodePlaced, SameTextAsBuilt) {
    struct Case {
        const char* name;
        std::string csv;
        bool many_pieces;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"one field", "x", false},
        {"quoted", "\"a,b\",\"c\"\"d\"\r\n1,2\r\n", false},
        {"long columns", table(3000, 3, 200, false), true},
        {"ragged", table(5000, 9, 30, true), true},
        {"wide", table(3, 3000, 2, false), false},
    };
    for (const Case& c : cases) {
        ByteBuffer built{};
        const char* message = nullptr;
        ASSERT_EQ(colt1_encode(bytes(c.csv), c.csv.size(), &built, &message), 0) << c.name;
        std::vector<unsigned char> in(c.csv.begin(), c.csv.end());
        Placed p;
        PlacedSink sink = placed_sink(&p);
        ASSERT_EQ(colt1_encode_placed(in.data(), in.size(), &sink, &message), 0) << c.name;
        EXPECT_FALSE(p.bad) << c.name;
        EXPECT_EQ(p.starts, 1) << c.name;
        EXPECT_EQ(p.text, str(built)) << c.name;
        EXPECT_TRUE(all_put_once(p)) << c.name;
        if (c.many_pieces) {
            EXPECT_GT(p.pieces, 10u) << c.name;
        }
        // Slots far smaller than the values: each value goes in several pieces.
        for (uint64_t slot : {1, 3, 17}) {
            Placed q;
            PlacedSink small = placed_sink(&q);
            const EncodeOptions opts{.classify = csv_fast_classifier(), .slot_size = slot};
            ASSERT_EQ(colt1_encode_placed_with(in.data(), in.size(), opts, &small, &message), 0) << c.name;
            EXPECT_FALSE(q.bad) << c.name << " slot " << slot;
            EXPECT_EQ(q.text, str(built)) << c.name << " slot " << slot;
        }
        std::free(built.data);
    }
}

// A rejected input never starts the sink.
TEST(Colt1EncodePlaced, RejectionStartsNothing) {
    const std::string inputs[] = {"a\r\nb\n", "\"x\ny\"\n"};
    const char* const messages[] = {MSG_MIXED_ENDINGS, MSG_RAW_NEWLINE};
    for (int i = 0; i < 2; ++i) {
        std::vector<unsigned char> in(inputs[i].begin(), inputs[i].end());
        Placed p;
        PlacedSink sink = placed_sink(&p);
        const char* message = nullptr;
        EXPECT_EQ(colt1_encode_placed(in.data(), in.size(), &sink, &message), -1);
        EXPECT_STREQ(message, messages[i]);
        EXPECT_EQ(p.starts, 0);
        EXPECT_EQ(p.pieces, 0u);
    }
}

// Input that differs between the two passes (as a mapped file rewritten by
// another process would) is refused, and no byte goes outside the text:
// fields that merge, a field that splits (one column more than the split
// saw), a row that splits in two, and fields that move from one row to the
// next with every column's total unchanged, with slots and built whole.
TEST(Colt1EncodePlaced, InputChangedBetweenPasses) {
    struct Change {
        const char* name;
        std::string csv;
        uint64_t at;
        std::string to; // the bytes from `at` on as the copy pass reads them
    };
    const std::string narrow = table(2000, 4, 20, false);
    const std::string wide = table(2, 3000, 1, false);
    const Change changes[] = {
        {"fields merge", narrow, 20, "x"},
        {"field splits", narrow, narrow.size() - 5, ","},
        {"row splits", narrow, 41, "\n"},
        {"wide: field splits", wide, 2, ","},
        {"wide: fields merge", wide, 1, "z"},
        // 3,2,1 fields become 2,3,1: each column keeps its total.
        {"a field moves to the next row", "a,b,c\nd,e\nf\n", 3, "\nc,"},
    };
    for (const Change& c : changes) {
        std::vector<unsigned char> in(c.csv.begin(), c.csv.end());
        struct Edit {
            unsigned char* p;
            const std::string* to;
        } edit{in.data() + c.at, &c.to};
        Placed p;
        p.on_start = [](void* arg) {
            auto* e = static_cast<Edit*>(arg);
            std::memcpy(e->p, e->to->data(), e->to->size());
        };
        p.arg = &edit;
        PlacedSink sink = placed_sink(&p);
        const char* message = nullptr;
        EXPECT_EQ(colt1_encode_placed(in.data(), in.size(), &sink, &message), -1) << c.name;
        EXPECT_STREQ(message, MSG_INPUT_CHANGED) << c.name;
        EXPECT_FALSE(p.bad) << c.name;
    }
}

// A byte rewritten while a pass is inside its chunk, between the classifier
// loading it and the rest of the pass (the comma test, the CR test, the
// copy of the field), as another process can rewrite a mapped file. The
// classifier below does so through a plain function pointer, hence the
// state at namespace scope.
struct Rewrite {
    const unsigned char* at = nullptr; // the byte rewritten
    char before[2] = {0, 0};          // per pass (split, copy): set before the chunk is classified (0: nothing)
    char after[2] = {0, 0};           // and after it
    int pass = 0;                     // chunks holding `at` classified so far
} rewrite;

void classify_and_rewrite(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                          unsigned char* copy) {
    const bool holds = rewrite.at >= p && rewrite.at < p + 64 * blocks && rewrite.pass < 2;
    auto* byte = const_cast<unsigned char*>(rewrite.at);
    if (holds && rewrite.before[rewrite.pass] != 0) *byte = static_cast<unsigned char>(rewrite.before[rewrite.pass]);
    csv_fast_classifier()(p, blocks, st, delims, copy);
    if (holds && rewrite.after[rewrite.pass] != 0) *byte = static_cast<unsigned char>(rewrite.after[rewrite.pass]);
    if (holds) ++rewrite.pass;
}

// The result is exactly the text of the input as one state or the other,
// or the refusal; never a text of neither: a comma copied where the copy
// pass had classified an 'x' (the value would hold a bare comma), a comma
// whose mask and comma test disagree in both passes (a row end that is in
// no state), and in the split only (the passes then disagree). At a field
// in the middle of a chunk and at the last byte of a chunk, with slots and
// built whole.
TEST(Colt1Encode, InputRewrittenInsideAPass) {
    struct Case {
        const char* name;
        char start;     // the byte before the run
        char before[2]; // see Rewrite
        char after[2];
        char result; // ',' or 'x': the text of the input with that byte; 'r': refused
    };
    const Case cases[] = {
        {"copied after classified", 'x', {0, 0}, {0, ','}, 'x'},
        {"comma read twice in both passes", ',', {0, ','}, {'x', 'x'}, ','},
        {"comma read twice in the split", ',', {0, 0}, {'x', 0}, 'r'},
    };
    const std::string narrow = table(2000, 4, 20, false); // rows of 84 bytes, commas at 20, 41, 62
    for (const uint64_t at : {uint64_t{84 * 30 + 41}, uint64_t{8191}}) {
        std::string csv = narrow;
        csv.insert(0, (at - 20) % 84, 'a'); // a comma of the table lands on `at`
        ASSERT_EQ(csv[at], ',');
        for (const Case& c : cases) {
            for (const bool placed : {false, true}) {
                const std::string label = std::string(c.name) + " at " + std::to_string(at) + (placed ? " placed" : "");
                std::string want;
                if (c.result != 'r') {
                    std::string state = csv;
                    state[at] = c.result;
                    ByteBuffer text{};
                    const char* m = nullptr;
                    ASSERT_EQ(colt1_encode(bytes(state), state.size(), &text, &m), 0);
                    want = str(text);
                    std::free(text.data);
                }
                std::vector<unsigned char> in(csv.begin(), csv.end());
                in[at] = static_cast<unsigned char>(c.start);
                rewrite = Rewrite{in.data() + at, {c.before[0], c.before[1]}, {c.after[0], c.after[1]}, 0};
                const EncodeOptions opts{.classify = classify_and_rewrite, .slot_size = placed ? 64u : 0u};
                const char* message = nullptr;
                std::string got;
                int rc;
                if (placed) {
                    Placed p;
                    PlacedSink sink = placed_sink(&p);
                    rc = colt1_encode_placed_with(in.data(), in.size(), opts, &sink, &message);
                    EXPECT_FALSE(p.bad) << label;
                    got = p.text;
                } else {
                    ByteBuffer out{};
                    rc = colt1_encode_with(in.data(), in.size(), opts, &out, &message);
                    got = str(out);
                    std::free(out.data);
                }
                EXPECT_EQ(rewrite.pass, 2) << label;
                if (c.result == 'r') {
                    EXPECT_EQ(rc, -1) << label;
                    EXPECT_STREQ(message, MSG_INPUT_CHANGED) << label;
                } else {
                    ASSERT_EQ(rc, 0) << label << ": " << (message ? message : "");
                    EXPECT_TRUE(got == want) << label << ": the text of neither state";
                }
            }
        }
    }
    rewrite = Rewrite{};
}

// Seeded random inputs: the reference split's text or message, and a
// decode back to the input.
TEST(Colt1Encode, RandomInputsMatchReferenceAndRoundTrip) {
    std::mt19937_64 rng(20261222);
    int accepted = 0, mixed = 0, newline = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string csv = random_csv(rng);
        unsigned char* in = static_cast<unsigned char*>(std::malloc(csv.size() + 1));
        std::memcpy(in, csv.data(), csv.size());
        RefResult ref = reference_encode(csv);
        ByteBuffer out{};
        const char* message = nullptr;
        int rc = colt1_encode(in, csv.size(), &out, &message);
        ASSERT_EQ(rc, ref.rejected ? -1 : 0) << show(csv);
        if (ref.rejected) {
            ASSERT_STREQ(message, ref.text.c_str()) << show(csv);
            ASSERT_EQ(out.len, 0u);
            (std::strcmp(message, MSG_MIXED_ENDINGS) == 0 ? mixed : newline)++;
        } else {
            ASSERT_EQ(show(str(out)), show(ref.text)) << show(csv);
            ByteBuffer back{};
            ASSERT_EQ(colt1_decode(out.data, out.len, &back, &message), 0) << show(csv) << ": " << message;
            ASSERT_EQ(show(str(back)), show(csv));
            std::free(back.data);
            ASSERT_EQ(colt1_roundtrip(in, csv.size(), &message), 0);
            ++accepted;
        }
        std::free(out.data);
        std::free(in);
    }
    // The generator must exercise all three outcomes in earnest.
    EXPECT_GT(accepted, 10000);
    EXPECT_GT(mixed, 1000);
    EXPECT_GT(newline, 1000);
}

} // namespace
