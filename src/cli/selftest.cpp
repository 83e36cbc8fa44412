// The selftest command: ten small tables through the round trip, each
// reported as "PASS name" or "FAIL name: message".
#include "cli/selftest.h"

#include <cstdio>

#include "cli/commands.h"
#include "cli/fatal.h"
#include "colt1/colt1.h"

#define CASE(name, text) SelftestCase{name, text, sizeof(text) - 1}

const SelftestCase SELFTEST_CASES[SELFTEST_CASE_COUNT] = {
    CASE("empty", ""),
    CASE("one-row-no-nl", "a,b,c"),
    CASE("header-only", "col1,col2,col3\n"),
    CASE("crlf", "name,age\r\nann,34\r\nbob,29\r\n"),
    CASE("ragged", "a,b,c\n1,2\n3,4,5,6,7\n8\n"),
    CASE("quotes", "id,note\n1,\"hello, world\"\n2,\"say \"\"hi\"\"\"\n3,plain \"quoted\" text\n"),
    CASE("no-trailing-nl", "x,y\n1,2\n3,4"),
    CASE("single-col", "v\n1\n22\n333\n"),
    CASE("empty-fields", "a,,c\n,,\n1,2,\n"),
    CASE("quoted-empty", "a,b\n\"\",x\n"),
};

#undef CASE

namespace {

// Runs one case through colt1_roundtrip and prints "PASS name" or
// "FAIL name: message" on standard output. Returns 0 on a pass, 1 on a fail.
int run_selftest_case(const char* name, const unsigned char* input, uint64_t len) {
    const char* message = nullptr;
    if (colt1_roundtrip(input, len, &message) != 0) {
        if (message == MSG_NO_MEMORY) fail_fatal("out of memory");
        std::printf("FAIL %s: %s\n", name, message);
        return 1;
    }
    std::printf("PASS %s\n", name);
    return 0;
}

} // namespace

int run_selftest() {
    int failed = 0;
    for (const SelftestCase& c : SELFTEST_CASES) {
        failed += run_selftest_case(c.name, reinterpret_cast<const unsigned char*>(c.input), c.len);
    }
    std::printf("selftest: %s\n", failed == 0 ? "all pass" : "FAIL");
    return failed == 0 ? 0 : 1;
}
