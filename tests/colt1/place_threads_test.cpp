// The placed copy on threads: the pieces that the copy threads put through
// a sink that takes concurrent puts make up the one-thread text, every byte
// exactly once, for every count of threads; a sink that does not take them
// gets the one-thread placement; a put that fails stops the encoder with
// its value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"
#include "colt1/split_threads.h"
#include "test_support.h"

namespace {

std::string rows_of(int n, int cols, const char* value, const char* ending) {
    std::string out;
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (c > 0) out += ',';
            out += value;
            out += std::to_string((r * 7 + c) % 100);
        }
        out += ending;
    }
    return out;
}

std::string ragged_rows(int n) {
    std::string out;
    for (int r = 0; r < n; ++r) {
        const int cols = 1 + (r * 5) % 9;
        for (int c = 0; c < cols; ++c) out += (c > 0 ? "," : "") + std::string(static_cast<size_t>((r + c) % 13), 'x');
        out += '\n';
    }
    return out;
}

struct Case {
    const char* name;
    std::string csv;
    uint64_t slot;  // EncodeOptions::slot_size (0: the slot size rule)
    uint64_t range; // EncodeOptions::range_bytes
    bool whole = false; // too wide for slots: built whole and placed in one piece
};

std::vector<Case> cases() {
    return {
        {"uniform", rows_of(3000, 6, "v", "\n"), 0, 2000},
        {"uniform, tiny slots", rows_of(600, 6, "v", "\n"), 3, 500},
        {"ragged", ragged_rows(3000), 0, 2000},
        {"ragged, tiny slots", ragged_rows(800), 1, 500},
        {"quoted commas and quotes, CR LF", rows_of(2000, 4, "\"q,\"\"r\"\" ", "\r\n"), 0, 2000},
        {"CR LF, no final line ending", rows_of(1500, 3, "w", "\r\n") + "last", 7, 1000},
        {"quoted LF: refused", rows_of(1500, 3, "a", "\n") + "\"x\ny\"\n" + rows_of(100, 3, "b", "\n"), 0, 1000},
        {"mixed endings: refused", rows_of(1000, 3, "a", "\n") + rows_of(1000, 3, "b", "\r\n"), 0, 1000},
        // 2,048 columns fill 4 KiB slots of the budget exactly; one more
        // builds the text whole and places it in one piece.
        {"wide: at the slot limit", rows_of(60, 2048, "", "\n"), 0, 4000},
        {"wide: past the slot limit", rows_of(60, 2049, "", "\n"), 0, 4000, true},
    };
}

// The one-thread encoder's text or message.
std::pair<int, std::string> one_thread(const std::string& csv) {
    ByteBuffer out{};
    const char* message = nullptr;
    const int rc =
        colt1_encode_with(bytes(csv), csv.size(), EncodeOptions{.classify = csv_fast_classifier()}, &out, &message);
    std::string got = rc == 0 ? str(out) : std::string(message);
    std::free(out.data);
    return {rc, got};
}

// How a text of `text` is placed from the calling thread with slots as
// large as its largest blob: `puts` pieces (the head, each column's line
// and each column's blob), and that slot size.
struct WholeBlobs {
    uint64_t puts = 0;
    uint64_t slot = 1;
};

WholeBlobs whole_blobs(const std::string& text) {
    WholeBlobs w;
    Colt1Plan plan;
    const char* message = nullptr;
    if (colt1_validate(bytes(text), text.size(), &plan, &message) != 0) return w;
    w.puts = 1 + plan.blobs.size;
    for (uint64_t c = 0; c < plan.blobs.size; ++c) {
        w.puts += plan.blobs[c].len > 0 ? 1 : 0;
        if (plan.blobs[c].len > w.slot) w.slot = plan.blobs[c].len;
    }
    return w;
}

TEST(PlaceThreads, SameTextAsOneThread) {
    for (const Case& c : cases()) {
        const auto want = one_thread(c.csv);
        std::vector<unsigned char> in(c.csv.begin(), c.csv.end());
        for (int threads = 2; threads <= 8; ++threads) {
            for (const bool concurrent : {true, false}) {
                const std::string label = std::string(c.name) + ", " + std::to_string(threads) + " threads" +
                                          (concurrent ? "" : ", sink without concurrent puts");
                EncodeOptions opts{.classify = csv_fast_classifier(), .slot_size = c.slot, .threads = threads,
                                   .range_bytes = c.range};
                Split sp;
                SplitRanges ranges;
                const char* message = nullptr;
                ASSERT_EQ(split_on_threads(in.data(), in.size(), opts, &sp, &ranges, &message), want.first == 0 ? 0 : -1)
                    << label << ": the split must run on threads";

                Placed placed;
                placed.concurrent = concurrent;
                PlacedSink sink = placed_sink(&placed);
                message = nullptr;
                ASSERT_EQ(colt1_encode_placed_with(in.data(), in.size(), opts, &sink, &message), want.first) << label;
                if (want.first != 0) {
                    EXPECT_STREQ(message, want.second.c_str()) << label;
                    EXPECT_EQ(placed.starts, 0) << label;
                    continue;
                }
                EXPECT_EQ(placed.starts, 1) << label;
                EXPECT_FALSE(placed.bad) << label << ": a piece out of place or a byte put twice";
                EXPECT_TRUE(all_put_once(placed)) << label;
                EXPECT_TRUE(placed.text == want.second) << label << ": the placed text differs";
                // Slots as large as every blob show how the text was
                // placed: from the calling thread, a piece per blob; on
                // threads, one per range in every column.
                if (c.slot != 0) continue;
                const WholeBlobs whole = whole_blobs(want.second);
                Placed big;
                big.concurrent = concurrent;
                PlacedSink big_sink = placed_sink(&big);
                opts.slot_size = whole.slot;
                ASSERT_EQ(colt1_encode_placed_with(in.data(), in.size(), opts, &big_sink, &message), 0) << label;
                EXPECT_TRUE(big.text == want.second) << label << ", large slots: the placed text differs";
                if (c.whole) {
                    EXPECT_EQ(big.pieces.load(), 1u) << label << ": built whole, placed in one piece";
                } else if (concurrent) {
                    EXPECT_GT(big.pieces.load(), whole.puts) << label << ": not placed by ranges";
                } else {
                    EXPECT_EQ(big.pieces.load(), whole.puts) << label << ": not placed from the calling thread";
                }
            }
        }
    }
}

// A sink whose puts fail from the n-th on, as a full disk does: the
// encoder returns the failure's value, no thread puts again after a put of
// its own failed, and the input changed since the split does not hide it.
struct Failing {
    uint64_t fail_from;
    std::atomic<uint64_t> puts{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<bool> again{false}; // a thread put again after its own put failed
    uint64_t run = 0;               // tells this run's failures from earlier ones on the same thread
};

std::atomic<uint64_t> failing_runs{0};
thread_local uint64_t failed_in_run = 0;

constexpr int FAIL_VALUE = 28; // ENOSPC on Linux; any positive value

int failing_start(void* ctx, uint64_t) {
    static_cast<Failing*>(ctx)->run = ++failing_runs;
    return 0;
}

int failing_put(void* ctx, uint64_t, const unsigned char*, uint64_t) {
    auto* f = static_cast<Failing*>(ctx);
    if (failed_in_run == f->run) f->again = true;
    if (f->puts.fetch_add(1) + 1 < f->fail_from) return 0;
    ++f->failures;
    failed_in_run = f->run;
    return FAIL_VALUE;
}

TEST(PlaceThreads, FailedPutStops) {
    const std::string csv = rows_of(4000, 5, "f", "\n");
    for (const bool concurrent : {true, false}) {
        for (const uint64_t fail_from : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{300}}) {
            for (const int threads : {2, 5, 8}) {
                const std::string label = "fail from put " + std::to_string(fail_from) + ", " +
                                          std::to_string(threads) + " threads" +
                                          (concurrent ? "" : ", sink without concurrent puts");
                std::vector<unsigned char> in(csv.begin(), csv.end());
                Failing f{fail_from};
                PlacedSink sink{failing_start, failing_put, &f, concurrent};
                const EncodeOptions opts{.classify = csv_fast_classifier(), .slot_size = 16, .threads = threads,
                                         .range_bytes = 1000};
                const char* message = nullptr;
                EXPECT_EQ(colt1_encode_placed_with(in.data(), in.size(), opts, &sink, &message), FAIL_VALUE) << label;
                EXPECT_EQ(message, nullptr) << label;
                EXPECT_FALSE(f.again.load()) << label << ": a thread put again after its put failed";
                EXPECT_GE(f.failures.load(), 1u) << label;
                EXPECT_LE(f.failures.load(), static_cast<uint64_t>(threads)) << label;
                if (!concurrent) {
                    EXPECT_EQ(f.puts.load(), fail_from) << label << ": puts after the failure";
                }
            }
        }
    }
}

// The input rewritten after the split (as another process can rewrite a
// mapped file), inside a range other than the first: the copy threads
// find it out, and the text is refused as on one thread.
TEST(PlaceThreads, InputChangedAfterSplit) {
    const std::string csv = rows_of(2000, 4, "c", "\n");
    struct Change {
        const char* name;
        const char* find; // the last byte of the first `find` after 3/4 of the input becomes `to`
        char to;
    };
    const Change changes[] = {
        {"a comma", ",", 'x'},
        {"an LF", "\n", 'x'},
        {"an LF into a comma", "\n", ','},
        {"a field start into a quote", ",c", '"'},
    };
    for (const Change& ch : changes) {
        for (const int threads : {2, 5, 8}) {
            const std::string label = std::string(ch.name) + ", " + std::to_string(threads) + " threads";
            std::vector<unsigned char> in(csv.begin(), csv.end());
            struct Edit {
                unsigned char* at;
                char to;
            } edit{in.data() + csv.find(ch.find, csv.size() * 3 / 4) + std::strlen(ch.find) - 1, ch.to};
            Placed p;
            p.on_start = [](void* arg) {
                auto* e = static_cast<Edit*>(arg);
                *e->at = static_cast<unsigned char>(e->to);
            };
            p.arg = &edit;
            PlacedSink sink = placed_sink(&p);
            const EncodeOptions opts{.classify = csv_fast_classifier(), .slot_size = 32, .threads = threads,
                                     .range_bytes = 1000};
            const char* message = nullptr;
            EXPECT_EQ(colt1_encode_placed_with(in.data(), in.size(), opts, &sink, &message), -1) << label;
            EXPECT_STREQ(message, MSG_INPUT_CHANGED) << label;
            EXPECT_FALSE(p.bad) << label;
        }
    }
}

} // namespace
