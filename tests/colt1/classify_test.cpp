// The block classifiers against the byte-wise split and the reference
// split, on table-like inputs of many blocks and chunks and at every offset
// around block and chunk borders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "colt1/classify.h"
#include "colt1/colt1.h"
#include "colt1/encode_internal.h"
#include "reference.h"
#include "test_support.h"

namespace {

// A table-like CSV of up to about `max_rows` rows: mostly regular rows of
// plain and quoted fields (commas, escaped quotes, CRs inside), with now and
// then a ragged row, a quote inside an unquoted field, a quoted LF, an
// unclosed quote or a row with the other line ending. Long enough to cross
// many 64-byte blocks and, at the larger sizes, the encoder's 8 KiB chunks.
std::string random_table(std::mt19937_64& rng, int max_rows, int* odd_quotes) {
    static const char* WORDS[] = {"", "a", "42", "-7.5", "Oslo", "x y", "2026-01-01T00:00:00Z", "\r", "\t"};
    static const char* QUOTED[] = {"\"\"", "\"a,b\"", "\"say \"\"hi\"\"\"", "\",\"", "\"\"\"\"", "\"a\rb\"", "\"x\"\"\""};
    const int fields = 1 + static_cast<int>(rng() % 12);
    const int rows = static_cast<int>(rng() % static_cast<uint64_t>(max_rows + 1));
    const bool crlf = rng() % 3 == 0;
    const bool quoted_lf = rng() % 8 == 0; // some tables are rejected for one of these
    const bool mixed = rng() % 8 == 0;
    const bool data_quotes = rng() % 3 == 0; // the rest keep the block classifier to the end
    std::string s;
    for (int r = 0; r < rows; ++r) {
        int k = fields;
        if (rng() % 20 == 0) k = 1 + static_cast<int>(rng() % 14);
        for (int c = 0; c < k; ++c) {
            if (c > 0) s += ',';
            switch (rng() % 40) {
            case 0:
                if (!data_quotes || rng() % 4 != 0) break;
                s += "ab\"c"; // a quote that is data
                ++*odd_quotes;
                break;
            case 1: s += quoted_lf && rng() % 4 == 0 ? "\"line\nbreak\"" : "\"q\"tail"; break;
            case 2:
                if (rng() % 30 == 0) s += "\"unclosed";
                break;
            default: s += rng() % 3 == 0 ? QUOTED[rng() % 7] : WORDS[rng() % 9]; break;
            }
        }
        bool other = mixed && rng() % 10 == 0;
        if (r + 1 < rows || rng() % 2 == 0) s += (crlf != other) ? "\r\n" : "\n";
    }
    return s;
}

// Every field scan (byte-wise, and each classifier this build and processor
// run) gives the reference encoder's text or message on table-like inputs
// of many blocks and chunks.
TEST(CsvClassify, EveryFieldScanAgreesWithReference) {
    std::mt19937_64 rng(5150);
    struct Scan {
        const char* name;
        CsvClassifyFn fn;
    };
    const Scan scans[] = {{"byte-wise", nullptr},
                          {"best", csv_classifier(0)},
                          {"sse2", csv_classifier(1)},
                          {"plain", csv_classifier(2)}};
    int accepted = 0, rejected = 0, odd_quotes = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string csv = random_table(rng, i % 50 == 0 ? 2000 : 60, &odd_quotes);
        std::vector<unsigned char> in = exact_copy(csv);
        in.shrink_to_fit();
        RefResult ref = reference_encode(csv);
        (ref.rejected ? rejected : accepted)++;
        for (const Scan& scan : scans) {
            ByteBuffer out{};
            const char* message = nullptr;
            int rc = colt1_encode_with(in.data(), in.size(), EncodeOptions{.classify = scan.fn}, &out, &message);
            ASSERT_EQ(rc, ref.rejected ? -1 : 0) << scan.name << ": " << show(csv);
            if (rc != 0)
                ASSERT_STREQ(message, ref.text.c_str()) << scan.name << ": " << show(csv);
            else
                ASSERT_EQ(str(out), ref.text) << scan.name << ": " << show(csv);
            std::free(out.data);
        }
    }
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(rejected, 300);
    EXPECT_GT(odd_quotes, 200);
}

// Each of a few awkward spots placed at every offset across two block
// borders and a chunk border: the classifiers must agree with the byte-wise
// scan wherever the block edges fall.
TEST(CsvClassify, ClassifiersAgreeAtEveryOffset) {
    const char* const spots[] = {
        "ab\"c,d\n",           // a quote that is data
        "\"x,\"\"y\",z\n",      // a quoted field with an escaped quote
        "\"\",\"\"\"\"\n",        // empty quoted fields
        "a\r\nb\r\n",          // CR LF endings
        "\"p\"q\"r,s\"\n",      // a quote after a closed section
        "1,2,3,4\n",           // a longer row
        "\"lf\nin\"\n",          // an LF inside quotes
        "\"open,\n",           // a quote never closed
    };
    ByteBuffer want{}, got{};
    for (const char* spot : spots) {
        for (uint64_t pad = 0; pad < 200; ++pad) {
            for (uint64_t at : {uint64_t{0}, uint64_t{8192 - 100}}) {
                std::string csv;
                while (csv.size() + 6 <= at + pad) csv += "q,w,e\n";
                csv += std::string(at + pad - csv.size(), 'v') + "\n" + spot + "k,l\nm,n";
                const char* m1 = nullptr;
                const char* m2 = nullptr;
                int r1 = colt1_encode_with(bytes(csv), csv.size(), EncodeOptions{.classify = nullptr}, &want, &m1);
                for (int level = 0; level <= 2; ++level) {
                    const EncodeOptions opts{.classify = csv_classifier(level)};
                    int r2 = colt1_encode_with(bytes(csv), csv.size(), opts, &got, &m2);
                    ASSERT_EQ(r1, r2) << level << ": " << show(csv);
                    if (r1 == 0)
                        ASSERT_EQ(str(got), str(want)) << level << ": " << show(csv);
                    else
                        ASSERT_STREQ(m1, m2);
                    std::free(got.data);
                    got = ByteBuffer{};
                }
                std::free(want.data);
                want = ByteBuffer{};
            }
        }
    }
}

} // namespace
