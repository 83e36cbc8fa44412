// The encoder on threads gives the one-thread encoder's text, message and
// refusal for every count of threads and every place of the cuts; an input
// rewritten between the passes gives the text of one reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"
#include "colt1/split_threads.h"
#include "test_support.h"

namespace {

std::string repeat_rows(int n, const std::function<std::string(int)>& row) {
    std::string out;
    for (int i = 0; i < n; ++i) out += row(i);
    return out;
}

std::string ragged(int rows, bool crlf, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    for (int r = 0; r < rows; ++r) {
        const int n = 1 + static_cast<int>(rng() % 7);
        for (int c = 0; c < n; ++c) {
            if (c > 0) out += ',';
            if (rng() % 4 == 0) {
                out += "\"q,";
                out.append(rng() % 30, 'v');
                out += "\"\"\"";
            } else {
                out.append(rng() % 12, static_cast<char>('a' + c));
            }
        }
        out += crlf ? "\r\n" : "\n";
    }
    return out;
}

struct Case {
    const char* name;
    std::string csv;
    bool cut; // long enough that the threaded split must cut it into ranges
};

std::vector<Case> cases() {
    const std::string long_quoted = "\"" + repeat_rows(300, [](int) { return std::string("a,\"\"b"); }) + "\"";
    return {
        {"empty input", "", false},
        {"one row without line ending", "a,b,c", false},
        {"one row", "a,b,c\n", false},
        {"quoted fields across the cuts", repeat_rows(300, [](int i) {
             return std::to_string(i) + ",\"x, \"\"y\"\" z" + std::string(static_cast<size_t>(i % 70), ',') + "\",w\n";
         }), true},
        {"a quoted comma at every place", repeat_rows(400, [](int i) {
             return "\"" + std::string(static_cast<size_t>(i % 67), 'k') + ",\"," + std::to_string(i) + "\n";
         }), true},
        {"CR LF rows with quotes", repeat_rows(300, [](int i) {
             return "\"a\rb," + std::to_string(i) + "\",c,\r\n";
         }), true},
        {"ragged rows", ragged(500, false, 1), true},
        {"ragged CR LF rows", ragged(500, true, 2), true},
        {"quotes inside unquoted fields", repeat_rows(300, [](int i) {
             return "ab\"c,d\"e\"" + std::to_string(i) + ",\"f\"g\"h\",\"\"\"\",x\"\n";
         }), true},
        {"a quoted section longer than a range", long_quoted + ",z\n" + repeat_rows(200, [](int i) {
             return "r" + std::to_string(i) + ",\"s\"\n";
         }), true},
        {"empty rows", std::string(600, '\n') + "a\n", true},
        {"no final line ending", repeat_rows(300, [](int i) { return std::to_string(i) + ",\"q\"\n"; }) + "last,\"x",
         true},
        {"CR at the end of fields", repeat_rows(300, [](int i) {
             return "x\r," + std::to_string(i) + ",\r\r\n";
         }), true},
        {"mixed line endings", repeat_rows(200, [](int i) { return std::to_string(i) + ",a\r\n"; }) +
                                   repeat_rows(200, [](int i) { return std::to_string(i) + ",b\n"; }),
         true},
        {"raw LF in quotes near the end", repeat_rows(400, [](int i) { return std::to_string(i) + ",\"a\"\n"; }) +
                                              "x,\"a\nb\"\ny\n",
         true},
        {"raw LF in quotes before mixed endings",
         "\"a\nb\"\n" + repeat_rows(200, [](int i) { return std::to_string(i) + ",a\n"; }) +
             repeat_rows(200, [](int i) { return std::to_string(i) + ",b\r\n"; }),
         true},
    };
}

// Encodes on one thread: rc, and the text or the message.
std::pair<int, std::string> one_thread(const std::string& csv) {
    ByteBuffer out{};
    const char* message = nullptr;
    const int rc = colt1_encode_with(bytes(csv), csv.size(), EncodeOptions{.classify = csv_fast_classifier()}, &out,
                                     &message);
    std::string got = rc == 0 ? str(out) : std::string(message);
    std::free(out.data);
    return {rc, got};
}

TEST(SplitThreads, SameTextAsOneThread) {
    for (const Case& base : cases()) {
        for (const int pad : {0, 1, 31, 63}) {
            Case c = base;
            // A first row of `pad` bytes moves every other byte against the cuts.
            if (!c.csv.empty() && pad > 0) c.csv.insert(0, std::string(static_cast<size_t>(pad - 1), 'p') + "\n");
            const auto want = one_thread(c.csv);
            // An exactly sized copy, so that the sanitizers see any read past the end.
            std::vector<unsigned char> in(c.csv.begin(), c.csv.end());
            const unsigned char* p = in.empty() ? nullptr : in.data();
            for (int threads = 2; threads <= 8; ++threads) {
                for (const uint64_t range : {uint64_t{1}, uint64_t{50}, uint64_t{700}}) {
                    for (const CsvClassifyFn classify : {csv_fast_classifier(), static_cast<CsvClassifyFn>(nullptr)}) {
                        const std::string label = std::string(c.name) + " pad " + std::to_string(pad) + " threads " +
                                                  std::to_string(threads) + " range " + std::to_string(range) +
                                                  (classify == nullptr ? " byte-wise" : "");
                        EncodeOptions opts{.classify = classify, .threads = threads, .range_bytes = range};
                        if (c.cut && range == 1) {
                            Split sp;
                            SplitRanges ranges;
                            const char* m = nullptr;
                            const int rc = split_on_threads(p, in.size(), opts, &sp, &ranges, &m);
                            EXPECT_EQ(rc, want.first == 0 ? 0 : -1) << label;
                            if (rc == 0) {
                                EXPECT_GE(ranges.count, 2u) << label;
                            }
                        }
                        ByteBuffer out{};
                        const char* message = nullptr;
                        const int rc = colt1_encode_with(p, in.size(), opts, &out, &message);
                        EXPECT_EQ(rc, want.first) << label;
                        EXPECT_EQ(rc == 0 ? str(out) : std::string(message), want.second) << label << " in memory";
                        std::free(out.data);

                        Placed placed;
                        PlacedSink sink = placed_sink(&placed);
                        opts.slot_size = 64;
                        message = nullptr;
                        EXPECT_EQ(colt1_encode_placed_with(p, in.size(), opts, &sink, &message), want.first) << label;
                        EXPECT_EQ(want.first == 0 ? placed.text : std::string(message), want.second)
                            << label << " placed";
                        EXPECT_EQ(placed.starts, want.first == 0 ? 1 : 0) << label;
                        EXPECT_FALSE(placed.bad) << label;
                    }
                }
            }
        }
    }
}

// The public entry points with threads, on a table large enough for their
// own range size, releasing the input as they go.
TEST(SplitThreads, PublicEntryPoints) {
    const std::string csv = ragged(300000, false, 3) + repeat_rows(40000, [](int i) {
        return std::to_string(i) + ",\"a, \"\"b\"\"\",c\n";
    });
    ASSERT_GT(csv.size(), uint64_t{8} << 20);
    const auto want = one_thread(csv);
    ASSERT_EQ(want.first, 0);
    for (const int threads : {2, 5}) {
        ByteBuffer out{};
        const char* message = nullptr;
        ASSERT_EQ(colt1_encode(bytes(csv), csv.size(), &out, &message, threads), 0) << threads;
        EXPECT_TRUE(str(out) == want.second) << "colt1_encode with " << threads << " threads";
        std::free(out.data);
        out = ByteBuffer{};

        auto* in = static_cast<unsigned char*>(std::malloc(csv.size()));
        std::memcpy(in, csv.data(), csv.size());
        ASSERT_EQ(colt1_encode_releasing(in, csv.size(), &out, &message, threads), 0) << threads;
        EXPECT_TRUE(str(out) == want.second) << "colt1_encode_releasing with " << threads << " threads";
        std::free(out.data);
        std::free(in);

        EXPECT_EQ(colt1_roundtrip(bytes(csv), csv.size(), &message, threads), 0) << threads;
    }
}

// A byte of the input rewritten once, right after the first pass has read
// it: the threaded split sees its row starts moved and leaves the split to
// one thread, and the text is that of the input as rewritten.
struct Rewrite {
    unsigned char* at = nullptr;
    unsigned char to = 0;
    std::atomic<bool> done{false};
};
Rewrite rewrite;

void classify_then_rewrite(const unsigned char* p, uint64_t blocks, CsvScanState* st, uint64_t* delims,
                           unsigned char* copy) {
    csv_fast_classifier()(p, blocks, st, delims, copy);
    if (rewrite.at >= p && rewrite.at < p + 64 * blocks && !rewrite.done.exchange(true)) *rewrite.at = rewrite.to;
}

TEST(SplitThreads, RowStartMovedBetweenPasses) {
    // Rows of 64 bytes, so that every cut is a row start.
    const std::string row = std::string(40, 'a') + "," + std::string(22, 'b') + "\n";
    std::string csv;
    for (int i = 0; i < 64; ++i) csv += row;
    struct Change {
        const char* name;
        uint64_t at;
        char to;
        int split_rc; // what split_on_threads answers
    };
    // 4 threads, ranges of at least 512 bytes: 8 cuts, at multiples of 512.
    const Change changes[] = {
        {"the LF that ends the row after a cut", 512 + 63, 'x', 1},
        {"a comma after a cut", 512 + 40, 'x', 0},
        {"the LF that ends the row before a cut", 511, ',', 0},
    };
    for (const Change& ch : changes) {
        std::string after = csv;
        after[ch.at] = ch.to;
        const auto want = one_thread(after);
        ASSERT_EQ(want.first, 0) << ch.name;
        for (const bool whole : {false, true}) {
            std::vector<unsigned char> in(csv.begin(), csv.end());
            rewrite.at = in.data() + ch.at;
            rewrite.to = static_cast<unsigned char>(ch.to);
            rewrite.done = false;
            const EncodeOptions opts{.classify = classify_then_rewrite, .threads = 4, .range_bytes = 512};
            const char* message = nullptr;
            if (!whole) {
                Split sp;
                SplitRanges ranges;
                EXPECT_EQ(split_on_threads(in.data(), in.size(), opts, &sp, &ranges, &message), ch.split_rc) << ch.name;
                continue;
            }
            ByteBuffer out{};
            ASSERT_EQ(colt1_encode_with(in.data(), in.size(), opts, &out, &message), 0) << ch.name;
            EXPECT_EQ(str(out), want.second) << ch.name;
            std::free(out.data);
        }
    }
}

// The copy pass on threads checks each range against what the split found
// there: an input changed after the split gives the text of the input as
// the copy read it, or the answer that it changed.
TEST(SplitThreads, CopyChecksEachRange) {
    const std::string csv = ragged(400, false, 4);
    struct Change {
        const char* name;
        const char* find; // the last byte of the first `find` after the middle of the input becomes `to`
        char to;
        bool changed;
    };
    const Change changes[] = {
        {"nothing", "a", 'a', false},
        {"a letter", "a", 'z', false},
        {"a comma", ",", 'x', true},
        {"an LF", "\n", 'x', true},
        {"an LF into a comma", "\n", ',', true},
        {"a field start into a quote", ",b", '"', true},
    };
    for (const Change& ch : changes) {
        const EncodeOptions opts{.classify = csv_fast_classifier(), .threads = 3, .range_bytes = 300};
        Split sp;
        SplitRanges ranges;
        const char* message = nullptr;
        ASSERT_EQ(split_on_threads(bytes(csv), csv.size(), opts, &sp, &ranges, &message), 0) << ch.name;
        ASSERT_GE(ranges.count, 4u) << ch.name;
        std::string read = csv;
        const size_t at = read.find(ch.find, read.size() / 2);
        ASSERT_NE(at, std::string::npos) << ch.name;
        read[at + std::strlen(ch.find) - 1] = ch.to;
        std::vector<std::string> blobs(sp.h.cols);
        std::vector<unsigned char*> blob(sp.h.cols);
        for (uint64_t c = 0; c < sp.h.cols; ++c) {
            blobs[c].assign(sp.col_len[c] + sp.h.rows - 1, '\0');
            blob[c] = reinterpret_cast<unsigned char*>(blobs[c].data());
        }
        EXPECT_EQ(copy_on_threads(bytes(read), sp, ranges, opts, blob.data()), ch.changed) << ch.name;
        if (ch.changed) continue;
        // The blobs are those of the one-thread text of what the copy read.
        const auto want = one_thread(read);
        ASSERT_EQ(want.first, 0) << ch.name;
        Colt1Plan plan;
        ASSERT_EQ(colt1_validate(bytes(want.second), want.second.size(), &plan, &message), 0) << ch.name;
        ASSERT_EQ(plan.blobs.size, sp.h.cols) << ch.name;
        for (uint64_t c = 0; c < sp.h.cols; ++c) {
            EXPECT_EQ(blobs[c], std::string(reinterpret_cast<const char*>(plan.blobs[c].ptr), plan.blobs[c].len))
                << ch.name << " column " << c;
        }
    }
}

} // namespace
