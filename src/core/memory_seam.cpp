// The test builds' hold on the allocations of core/memory.h: built into the
// unit-test programs only (tests/support), never into the library or the
// program.
#include <atomic>

#include "core/memory.h"

extern std::atomic<long> memory_fail_countdown;

long memory_fail_after_for_tests(long n) { return memory_fail_countdown.exchange(n < 0 ? 0 : n); }
