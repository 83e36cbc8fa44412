// The completion of an output that gets a name (PUBLISH_LINK, a new file;
// PUBLISH_REPLACE, -f renaming over a regular file): the metadata, fsync,
// the name given (linked exclusively, or renamed over the old file), then
// the folder synced, so that a power cut cannot take the name away.
#pragma once

#include "file/file_error.h"
#include "file/publish.h"

namespace publishing {

// Completes `pub` (way PUBLISH_LINK or PUBLISH_REPLACE, its bytes written
// to pub->fd). Returns 0, or -1 with *err filled as publish_finish
// describes; on failure *pub holds nothing.
int finish_named(Publication* pub, FileError* err);

} // namespace publishing
