// The selftest command's built-in round-trip cases.
#pragma once

#include <cstdint>

// One built-in case: a table that must come back byte for byte.
struct SelftestCase {
    const char* name;
    const char* input;
    uint64_t len;
};

inline constexpr int SELFTEST_CASE_COUNT = 10;
extern const SelftestCase SELFTEST_CASES[SELFTEST_CASE_COUNT];
