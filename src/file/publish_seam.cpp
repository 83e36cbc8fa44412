// The test programs' setters of the publishing seams (file/publish_seam.h):
// built into the test programs alone.
#include "file/publish_seam.h"

void publish_refuse_unnamed_for_tests(bool on) { publish_refuse_unnamed_seam = on; }

void publish_between_checks_for_tests(void (*hook)(const char* path)) { publish_between_checks_seam = hook; }
