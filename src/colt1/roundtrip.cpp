// In-memory round trip through the COLT1 encoder and decoder, and the
// built-in cases of the selftest command.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colt1/colt1.h"

int colt1_roundtrip(const unsigned char* input, uint64_t len, const char** message) {
    ByteBuffer colt{};
    if (colt1_encode(input, len, &colt, message) != 0) {
        std::free(colt.data);
        return -1;
    }
    ByteBuffer csv{};
    int rc = colt1_decode(colt.data, colt.len, &csv, message);
    if (rc == 0 && (csv.len != len || (len != 0 && std::memcmp(csv.data, input, len) != 0))) {
        *message = MSG_ROUNDTRIP_DIFFERS;
        rc = -1;
    }
    std::free(colt.data);
    std::free(csv.data);
    return rc;
}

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

int run_selftest_case(const char* name, const unsigned char* input, uint64_t len) {
    const char* message = nullptr;
    if (colt1_roundtrip(input, len, &message) != 0) {
        std::printf("FAIL %s: %s\n", name, message);
        return 1;
    }
    std::printf("PASS %s\n", name);
    return 0;
}
