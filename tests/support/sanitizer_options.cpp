// The test programs' own sanitizer defaults. gtest_discover_tests hands only
// the first variable of a test's environment list to the tests it finds, so
// what ThreadSanitizer must know is built in: a failed allocation comes back
// as null, as it does in a release build, so that the refusals of huge sizes
// are tested as they run there.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1:halt_on_error=1"; }
