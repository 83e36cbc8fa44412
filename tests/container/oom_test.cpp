// Running out of memory at every allocation of every codec entry point, in
// turn: each call must answer "out of memory", leave its outputs as its
// contract says and hold nothing afterwards (the sanitizer build checks
// for leaks). The program's commands under the same failures are
// tests/cli/unit/oom_commands_test.cpp.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "colt1/colt1.h"
#include "colt1/encode_internal.h"
#include "colt1/walk.h"
#include "container/container.h"
#include "container/work_clock.h"
#include "container/xz_tuning.h"
#include "core/bytebuf.h"
#include "core/growarray.h"
#include "core/memory.h"
#include "narvo.h"
#include "test_support.h"

namespace {

// ---- the inputs ----

const std::string UNIFORM = number_table(40, 5, false);
const std::string RAGGED = number_table(40, 5, true);
const std::string WIDE = number_table(2, 2100, false); // too wide for the slots of colt1_encode_placed

// ---- the calls ----

// What one call gave: 0 success, 1 "out of memory" as its contract says,
// 2 anything else (with `what`); its result as text on success.
struct Outcome {
    // Starts as "anything else", so an Outcome that no branch fills in counts as wrong, not as a
    // success.
    int kind = 2;
    // Compared by the test with the result of the run in which nothing failed, so it has to be the
    // same text for the same input.
    std::string result;
    std::string what;
};

Outcome success(std::string result) { return Outcome{0, std::move(result), ""}; }
Outcome no_memory() { return Outcome{1, "", ""}; }
Outcome wrong(std::string what) { return Outcome{2, "", std::move(what)}; }

// The outcome of a call that takes an empty ByteBuffer and a message.
Outcome buffer_outcome(int rc, ByteBuffer* out, const char* message) {
    // The text and the emptiness are taken before the free, as the block may not be read after it.
    // The free is made whatever the code, so that a failure which did leave a block behind is
    // reported as wrong and not as a leak as well.
    std::string got = str(*out);
    const bool empty = out->data == nullptr && out->len == 0 && out->cap == 0;
    std::free(out->data);
    if (rc == 0) return success(got);
    // Compares addresses, not characters: a message with the same words at another address is
    // wrong here. It is judged before the output, so a wrong message hides an output that was not
    // left empty.
    if (message != MSG_NO_MEMORY) return wrong(std::string("message ") + (message ? message : "(null)"));
    if (!empty) return wrong("output not left empty");
    return no_memory();
}

Outcome encode_in_memory(const std::string& csv) {
    ByteBuffer out{};
    const char* message = nullptr;
    const int rc = colt1_encode(bytes(csv), csv.size(), &out, &message);
    return buffer_outcome(rc, &out, message);
}

// The input is a heap block of its own, which stays with this function: it is freed here after
// success and failure alike. It must still hold the whole CSV only when the call ran out of
// memory; after a success its bytes are not looked at.
Outcome encode_releasing(const std::string& csv) {
    auto* input = static_cast<unsigned char*>(std::malloc(csv.size()));
    std::memcpy(input, csv.data(), csv.size());
    ByteBuffer out{};
    const char* message = nullptr;
    const int rc = colt1_encode_releasing(input, csv.size(), &out, &message);
    Outcome o = buffer_outcome(rc, &out, message);
    if (o.kind == 1 && std::memcmp(input, csv.data(), csv.size()) != 0) o = wrong("input not left intact");
    std::free(input);
    return o;
}

// Success needs exactly one start and no piece out of place, not just the right text. A failure
// must come before the first piece: pieces already put cannot be taken back, so even one makes the
// outcome wrong.
Outcome encode_placed(const std::string& csv, uint64_t slot) {
    std::vector<unsigned char> input(csv.begin(), csv.end());
    Placed placed;
    PlacedSink sink = placed_sink(&placed);
    const char* message = nullptr;
    const EncodeOptions opts{csv_fast_classifier(), false, slot};
    const int rc = colt1_encode_placed_with(input.data(), input.size(), opts, &sink, &message);
    if (rc == 0) return placed.starts == 1 && !placed.bad ? success(placed.text) : wrong("start or a piece out of place");
    if (message != MSG_NO_MEMORY) return wrong(std::string("message ") + (message ? message : "(null)"));
    if (placed.pieces != 0) return wrong("bytes put before the failure");
    return no_memory();
}

Outcome decode_text(const std::string& text) {
    ByteBuffer out{};
    const char* message = nullptr;
    const int rc = colt1_decode(bytes(text), text.size(), &out, &message);
    return buffer_outcome(rc, &out, message);
}

Outcome validate_text(const std::string& text) {
    Colt1Plan plan;
    const char* message = nullptr;
    // The plan itself is not compared between runs, only the CSV length it gives.
    if (colt1_validate(bytes(text), text.size(), &plan, &message) == 0) return success(std::to_string(plan.csv_len));
    return message == MSG_NO_MEMORY ? no_memory() : wrong(message);
}

// A sink that collects what it is given, through a small window.
struct Collected {
    unsigned char window[256];
    std::string got;
};

int collect(void* ctx, const unsigned char* data, uint64_t n) {
    static_cast<Collected*>(ctx)->got.append(reinterpret_cast<const char*>(data), n);
    // Takes everything, so a failing status from a rebuild cannot have come from the sink.
    return 0;
}

// colt1_rebuild (threads 0) or its threaded form over pieces of 64 bytes, on
// a plan validated before any allocation is failed.
Outcome rebuild(Colt1Plan* plan, int threads) {
    // The same plan is handed in on every run, failed ones included, so a rebuild that ran out of
    // memory must leave it fit for the next. The status must be exactly -1, and nothing may have
    // reached the sink by then, as flushed bytes cannot be recalled.
    Collected c;
    ByteSink sink{c.window, sizeof c.window, collect, &c};
    const int rc = threads == 0 ? colt1_rebuild(plan, &sink) : colt1_rebuild_in_pieces(plan, &sink, threads, 64);
    if (rc == 0) return success(c.got);
    if (rc != -1) return wrong("status " + std::to_string(rc));
    return c.got.empty() ? no_memory() : wrong("bytes flushed before the failure");
}

Outcome rebuild_buffer(Colt1Plan* plan) {
    ByteBuffer out{};
    const int rc = colt1_rebuild_buffer(plan, &out, 4);
    const std::string got = str(out);
    // Only the length must be 0 after a failure. Unlike buffer_outcome, this lets the call keep a
    // block it had already obtained, which is why the data is freed on both paths and the length
    // is saved first.
    const uint64_t len = out.len;
    std::free(out.data);
    if (rc == 0) return success(got);
    return len == 0 ? no_memory() : wrong("bytes appended before the failure");
}

Outcome section_starts(const std::string& text) {
    // Starts with a small capacity, so that a text with more than four starts makes the array
    // grow, and each growth is one more allocation to fail.
    GrowArray<uint64_t> starts{4};
    if (colt1_section_starts(bytes(text), text.size(), &starts) != 0) return no_memory();
    std::string s;
    for (uint64_t i = 0; i < starts.size; ++i) s += std::to_string(starts[i]) + " ";
    return success(s);
}

Outcome roundtrip(const std::string& csv) {
    const char* message = nullptr;
    // A round trip gives no output to compare, so an empty result stands for success and the
    // return code carries the whole answer.
    if (colt1_roundtrip(bytes(csv), csv.size(), &message) == 0) return success("");
    return message == MSG_NO_MEMORY ? no_memory() : wrong(message);
}

const XzSettings ONE_THREAD{0, 1, {nullptr, nullptr}};
const XzSettings FOUR_THREADS{0, 4, {nullptr, nullptr}};

Outcome unpack(const std::string& container) {
    ContainerHeader h{};
    unsigned char* colt = reinterpret_cast<unsigned char*>(&h); // must become null on failure
    uint64_t decoded = 0;
    const int status = container_unpack(bytes(container), container.size(), ONE_THREAD, &h, &colt, &decoded);
    if (status == DECODE_OK) {
        std::string t(reinterpret_cast<const char*>(colt), h.transposed_size);
        std::free(colt);
        return success(t);
    }
    if (status != DECODE_NO_MEMORY) return wrong("status " + std::to_string(status));
    return colt == nullptr ? no_memory() : wrong("text not left null");
}

Outcome check(const std::string& container, const std::string& colt) {
    ContainerHeader h{};
    // Runs with the failure already set, so parsing the header must not need an allocation: one
    // that failed here would be reported by this line and use up the failure meant for
    // container_check.
    EXPECT_EQ(parse_container_header(bytes(container), container.size(), &h), 0);
    Colt1Plan plan;
    const char* message = nullptr;
    const int status = container_check(bytes(colt), h, &plan, &message);
    if (status == DECODE_OK) return success(std::to_string(plan.csv_len));
    // Both answers must agree: the status alone, or the message alone, does not count as out of
    // memory.
    if (status != DECODE_NO_MEMORY || message != MSG_NO_MEMORY) return wrong("status " + std::to_string(status));
    return no_memory();
}

Outcome decode_container(const std::string& container, const XzSettings& xz) {
    ByteBuffer csv{};
    ContainerHeader h{};
    uint64_t decoded = 0, rebuilt = 0;
    const char* message = nullptr;
    const int status = container_decode(bytes(container), container.size(), xz, &csv, &h, &decoded, &rebuilt, &message);
    // Turns the status into the code and message buffer_outcome expects, so that the rule of the
    // empty output is checked there. The message container_decode gave is not looked at. Any other
    // status never gets to buffer_outcome, so its buffer is freed below.
    if (status == DECODE_OK || status == DECODE_NO_MEMORY)
        return buffer_outcome(status == DECODE_OK ? 0 : -1, &csv, status == DECODE_OK ? nullptr : MSG_NO_MEMORY);
    std::free(csv.data);
    return wrong("status " + std::to_string(status));
}

// A call of the C interface: its result on NARVO_OK, "out of memory" with
// its code, or anything else as wrong.
Outcome api_outcome(int rc, const narvo_error& err, std::string result) {
    if (rc == NARVO_OK) return success(std::move(result));
    // Three things must say the same: the returned code, the code in the error and its text. The
    // text is compared by its characters here, not by its address as for the codec's messages.
    if (rc != NARVO_ERROR_MEMORY || err.code != NARVO_ERROR_MEMORY || std::strcmp(err.message, MSG_NO_MEMORY) != 0)
        return wrong("code " + std::to_string(rc) + ": " + err.message);
    return no_memory();
}

Outcome api_buffer(int rc, const narvo_error& err, narvo_buffer* out) {
    // A size of 0 may come with a null pointer, from which a std::string must not be built, so
    // that case gets an empty string of its own.
    std::string got = out->size == 0 ? std::string() : std::string(reinterpret_cast<char*>(out->data), out->size);
    const bool empty = out->data == nullptr && out->size == 0;
    narvo_free(out);
    // Checked before the code: a failure that left a result is wrong even when it names the right
    // error.
    if (rc != NARVO_OK && !empty) return wrong("result not left empty");
    return api_outcome(rc, err, got);
}

// `into`: the caller's buffer of exactly `cap` bytes, else the library's.
Outcome api_compress(const std::string& csv, bool into, size_t cap = 0) {
    narvo_error err{};
    if (!into) {
        narvo_buffer out{nullptr, 0};
        return api_buffer(narvo_compress(nullptr, csv.data(), csv.size(), &out, &err), err, &out);
    }
    // The room is made by the test, at the size narvo_compress_bound gave before any failure was
    // set, so asking for that bound is not part of the call under test.
    std::string room(cap, '\0');
    size_t written = 0;
    const int rc = narvo_compress_into(nullptr, csv.data(), csv.size(), room.data(), cap, &written, &err);
    return api_outcome(rc, err, room.substr(0, written));
}

Outcome api_decompress(const std::string& container, int threads, bool into) {
    // Created and freed anew in each run, so no state of the context carries over from a run that
    // failed to the next.
    narvo_dctx* ctx = narvo_dctx_create(); // malloc, not one of the counted allocations
    EXPECT_EQ(narvo_dctx_set(ctx, NARVO_PARAM_THREADS, threads), NARVO_OK);
    narvo_error err{};
    Outcome o;
    if (!into) {
        narvo_buffer out{nullptr, 0};
        o = api_buffer(narvo_decompress(ctx, container.data(), container.size(), &out, &err), err, &out);
    } else {
        // The size query is the caller's, not the call under test: the
        // failure set for the call waits until it is made.
        const long pending = memory_fail_after_for_tests(0);
        // Gives the exact size of the room below, so the call has no spare byte to write to.
        uint64_t size = 0;
        EXPECT_EQ(narvo_decompressed_size(container.data(), container.size(), &size, &err), NARVO_OK);
        // Sets the failure again with the count that was still open, so that it falls on an
        // allocation made after this point and n keeps its meaning for the call under test.
        memory_fail_after_for_tests(pending);
        std::string room(size, '\0');
        size_t written = 0;
        const int rc = narvo_decompress_into(ctx, container.data(), container.size(), room.data(), room.size(),
                                             &written, &err);
        o = api_outcome(rc, err, room.substr(0, written));
    }
    narvo_dctx_free(ctx);
    return o;
}

Outcome api_check(const std::string& csv) {
    narvo_error err{};
    return api_outcome(narvo_check(nullptr, csv.data(), csv.size(), &err), err, "");
}

// Three sections of 1.5 MiB behind a header, so that every block gets a trial.
const std::string& trial_text() {
    // Built once, on first use, which is the run with no failure set. The seed is fixed, so the
    // text is the same in every test run.
    static const std::string t = [] {
        std::string s = "COLT1 1 3 0 1 1\n";
        unsigned x = 1;
        for (int k = 0; k < 3; ++k) {
            for (size_t i = 0; i < (size_t{3} << 19); ++i) {
                // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on; a signed
                // type would make the overflow undefined.
                x = x * 1103515245u + 12345u;
                // The three sections differ in kind: letters drawn from all 26, then "abcdefg"
                // over and over, then letters drawn from a, b and c.
                s += static_cast<char>('a' + (k == 0 ? (x >> 16) % 26 : k == 1 ? i % 7 : (x >> 20) % 3));
            }
        }
        return s;
    }();
    return t;
}

Outcome tune_blocks() {
    const std::string& t = trial_text();
    const uint64_t section = uint64_t{3} << 19;
    // The header line is 16 bytes and each section 1572864, so the starts are 0, 16, 1572880 and
    // 3145744. The two cuts are the last two of these, which makes three blocks, the first holding
    // the header together with the first section.
    const uint64_t starts[] = {0, 16, 16 + section, 16 + 2 * section};
    const uint64_t cuts[] = {16 + section, 16 + 2 * section};
    // One entry per block, filled beforehand so that the values seen afterwards do not rest on
    // what the array happened to hold. Running out of memory must set all three to XZ_TUNE_PRESET,
    // not leave some blocks tuned and others not.
    uint8_t tuning[3] = {0xff, 0xff, 0xff};
    const int rc = xz_tune_blocks(6, bytes(t), t.size(), starts, 4, cuts, 2, 4, tuning);
    std::string got(reinterpret_cast<const char*>(tuning), 3);
    if (rc == 0) return success(got);
    return got == std::string(3, XZ_TUNE_PRESET) ? no_memory() : wrong("tuning not left at the preset's");
}

Outcome clock() {
    const uint64_t cuts[] = {100, 300, 350};
    WorkClock c;
    if (work_clock_build(cuts, 3, 600, 2, &c) != 0) return no_memory();
    // 450 lies past the last cut, 350, and before 600. The share there is computed from the
    // finished clock, so a clock built differently on a later run can show in the number.
    return success(std::to_string(work_clock_share(c, 450)));
}

// Runs `setup` with no allocation failing, the set failure kept for later.
template <typename Setup>
void unfailing(Setup setup) {
    // Passing 0 switches the failure off and returns the count still open, which is put back after
    // the setup. Without this the first failures would hit the setup's own allocations and not the
    // growth call.
    const long pending = memory_fail_after_for_tests(0);
    setup();
    memory_fail_after_for_tests(pending);
}

// The growth calls themselves: refused with the container as it was.
// (The buffer holds 4000 bytes of its 4096, so that each call must grow it.)
Outcome grow_buffer(int (*call)(ByteBuffer*)) {
    const std::string kept(4000, 'k');
    ByteBuffer b{};
    unfailing([&] { EXPECT_EQ(bytebuf_append(&b, kept.data(), kept.size()), 0); });
    // Copies the pointer and the sizes, not the bytes, so the contents are checked against `kept`.
    // A refused growth must leave the same block in place, not an equal one elsewhere.
    const ByteBuffer before = b;
    const int rc = call(&b);
    std::string got = str(b);
    std::free(b.data);
    if (rc == 0) return success(got);
    if (b.data != before.data || b.len != before.len || b.cap != before.cap || got != kept)
        return wrong("buffer changed");
    return no_memory();
}

Outcome grow_array(bool (*call)(GrowArray<uint32_t>*)) {
    // Room for two, and both places are filled, so reserve(3) and a third push each have to
    // allocate.
    GrowArray<uint32_t> a{2};
    unfailing([&] { EXPECT_TRUE(a.push(7) && a.push(8)); });
    const uint32_t* data = a.data;
    // For the push the result is "3 15": three elements, and 7 + 8 from the first two, which shows
    // that the old elements survived the move. For the reserve the size stays at two, giving "2
    // 15".
    if (call(&a)) return success(std::to_string(a.size) + " " + std::to_string(a[0] + a[1]));
    if (a.data != data || a.size != 2 || a.cap != 2 || a[0] != 7 || a[1] != 8) return wrong("array changed");
    return no_memory();
}

struct Case {
    const char* name;
    // Called once with nothing failing and then once for each n, so it must start afresh every
    // time and leave nothing behind that changes the next result.
    std::function<Outcome()> call;
    // The threaded decoder's fast path gives up when its table of blocks
    // cannot be had, and the stream is decoded the ordinary way.
    bool may_recover = false;
};

// Each call is first run whole, then again with its first, second, third allocation failing and so
// on, until a run ends before its failure is reached. The texts, the container and the plans are
// made up front with no failure set, and the calls hold them by reference, so they must outlive
// the loop.
TEST(OutOfMemory, EveryAllocationOfEveryEntryPoint) {
    const std::string uniform_text = colt_of(UNIFORM), ragged_text = colt_of(RAGGED);
    const std::string container = container_of(RAGGED);
    const size_t container_bound = narvo_compress_bound(RAGGED.data(), RAGGED.size());
    Colt1Plan ragged_plan, uniform_plan;
    const char* message = nullptr;
    ASSERT_EQ(colt1_validate(bytes(ragged_text), ragged_text.size(), &ragged_plan, &message), 0);
    ASSERT_EQ(colt1_validate(bytes(uniform_text), uniform_text.size(), &uniform_plan, &message), 0);
    const Case cases[] = {
        {"colt1_encode uniform", [&] { return encode_in_memory(UNIFORM); }},
        {"colt1_encode ragged", [&] { return encode_in_memory(RAGGED); }},
        {"colt1_encode_releasing", [&] { return encode_releasing(RAGGED); }},
        {"colt1_encode_placed slots", [&] { return encode_placed(RAGGED, 16); }},
        {"colt1_encode_placed wide", [&] { return encode_placed(WIDE, 0); }},
        {"colt1_decode", [&] { return decode_text(ragged_text); }},
        {"colt1_validate", [&] { return validate_text(ragged_text); }},
        {"colt1_rebuild", [&] { return rebuild(&ragged_plan, 0); }},
        {"colt1_rebuild_threaded uniform", [&] { return rebuild(&uniform_plan, 4); }},
        {"colt1_rebuild_threaded ragged", [&] { return rebuild(&ragged_plan, 3); }},
        {"colt1_rebuild_buffer", [&] { return rebuild_buffer(&ragged_plan); }},
        {"colt1_section_starts", [&] { return section_starts(ragged_text); }},
        {"colt1_roundtrip", [&] { return roundtrip(RAGGED); }},
        {"container_unpack", [&] { return unpack(container); }},
        {"container_check", [&] { return check(container, ragged_text); }},
        {"container_decode", [&] { return decode_container(container, ONE_THREAD); }},
        {"container_decode threaded", [&] { return decode_container(container, FOUR_THREADS); }, true},
        {"narvo_compress", [&] { return api_compress(RAGGED, false); }},
        {"narvo_compress_into", [&] { return api_compress(RAGGED, true, container_bound); }},
        {"narvo_decompress", [&] { return api_decompress(container, 1, false); }},
        {"narvo_decompress threaded", [&] { return api_decompress(container, 4, false); }, true},
        {"narvo_decompress_into", [&] { return api_decompress(container, 1, true); }},
        {"narvo_decompress members", [&] { return api_decompress(container + container, 1, false); }},
        {"narvo_decompress_into members", [&] { return api_decompress(container + container, 1, true); }},
        {"narvo_check", [&] { return api_check(RAGGED); }},
        {"xz_tune_blocks", [&] { return tune_blocks(); }},
        {"work_clock_build", [&] { return clock(); }},
        {"bytebuf_append", [&] {
             return grow_buffer([](ByteBuffer* b) {
                 // 4000 + 100 = 4100 bytes, just past the 4096 the buffer has.
                 static const std::string more(100, 'x');
                 return bytebuf_append(b, more.data(), more.size());
             });
         }},
        {"bytebuf_reserve", [&] { return grow_buffer([](ByteBuffer* b) { return bytebuf_reserve(b, 100); }); }},
        {"bytebuf_grow", [&] { return grow_buffer([](ByteBuffer* b) { return bytebuf_grow(b, 5000); }); }},
        {"bytebuf_format", [&] {
             // The number is padded to 200 characters, so 4000 + 200 = 4200 bytes are needed and
             // the formatted text does not fit without growing.
             return grow_buffer([](ByteBuffer* b) { return bytebuf_format(b, "%200d", 1); });
         }},
        {"GrowArray reserve", [&] { return grow_array([](GrowArray<uint32_t>* a) { return a->reserve(3); }); }},
        {"GrowArray push", [&] { return grow_array([](GrowArray<uint32_t>* a) { return a->push(1); }); }},
    };
    for (const Case& c : cases) {
        // A call that fails here ends the test, since there would be no result to hold the later
        // runs against.
        const Outcome whole = c.call(); // nothing failed: the result every run must give
        ASSERT_EQ(whole.kind, 0) << c.name << ": " << whole.what;
        // Declared outside the loop because the check after it needs the last value.
        long n = 1;
        for (;; ++n) {
            memory_fail_after_for_tests(n);
            const Outcome o = c.call();
            // Switches the failure off before anything is checked, and tells whether it was used.
            // For a call with three allocations, n = 1, 2 and 3 each fail one and leave nothing; n
            // = 4 leaves 1, and the loop ends there.
            const long left = memory_fail_after_for_tests(0);
            if (left > 0) { // the call made fewer than n allocations
                EXPECT_EQ(o.kind, 0) << c.name << " with no failure: " << o.what;
                EXPECT_EQ(o.result, whole.result) << c.name << " with no failure";
                break;
            }
            // Recovering is allowed, a different answer is not: the slower way must give the very
            // same result. The loop goes on, as later allocations of the same call may still be
            // ones it cannot do without.
            if (c.may_recover && o.kind == 0) {
                EXPECT_EQ(o.result, whole.result) << c.name << ", allocation " << n << " failed";
                continue;
            }
            EXPECT_EQ(o.kind, 1) << c.name << ", allocation " << n << " failed: " << o.what;
            // Keeps the loop from running on for ever if every n still meets an allocation to
            // fail. A call may make up to 199.
            ASSERT_LT(n, 200) << c.name;
        }
        // A call with no counted allocation ends its loop at n = 1, having tested nothing, so that
        // counts as a failure of the test.
        EXPECT_GT(n, 1) << c.name << " made no allocation";
    }
}

} // namespace
