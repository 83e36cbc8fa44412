// The library's version calls of narvo.h: the version of this build
// (narvo_version.h, from the project's version).
#include "narvo.h"

extern "C" {

const char* narvo_version(void) { return NARVO_VERSION_STRING; }

unsigned narvo_version_number(void) { return NARVO_VERSION_NUMBER; }

} // extern "C"
