// The test programs' hold on publishing (file/publish.h). The file layer
// reads the two seams below, which stay false and null unless a test sets
// them; the setters are defined in file/publish_seam.cpp, which is built
// into the test programs alone, never into the library, the program or
// the Python module.
#pragma once

// When true, unnamed files are not tried, as on a file system without
// O_TMPFILE, so the named temporary is used (file/publish_bytes.cpp).
extern bool publish_refuse_unnamed_seam;

// Called (when not null) with the path after the existing name was
// examined and before it is opened (file/publish.cpp).
extern void (*publish_between_checks_seam)(const char* path);

// Tests only: sets publish_refuse_unnamed_seam.
void publish_refuse_unnamed_for_tests(bool on);

// Tests only: sets publish_between_checks_seam (null: none), so that a
// test can change what lies under the name in between.
void publish_between_checks_for_tests(void (*hook)(const char* path));
