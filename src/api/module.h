// The one interface of the library beyond narvo.h: what the Python module
// (python/src) takes from it, and nothing else does. Not part of the C
// interface: libnarvo.so exports these calls only under NARVO_PRIVATE, to
// the python3-narvo of its own version.
//
//  - A decompression up to its rebuild (api/unpack.h: api_unpack_table and
//    UnpackedTable), and the rebuild of its plan in pieces through a sink
//    on the table's threads (colt1_rebuild_threaded, core/sink.h): the
//    module hands a member's rows to pandas as they are rebuilt.
//  - The quiet thread those rows are rebuilt on (core/workers.h:
//    start_quiet_thread), whose signals stay with the interpreter's thread.
//  - The projected read of columns (container/column_read.h:
//    container_read_columns), which Dask uses where it is sure to give the
//    rows of the whole decode.
//  - The join rule of a file of members (container/member_join.h), which
//    appending checks the old file and the new rows against.
//  - The ranges of the settings (PACK_PRESET_MAX, THREADS_REQUEST_MAX), so
//    that the module checks its arguments against the library's own.
//  - The hint for huge pages (core/memory.h: advise_huge_pages), for the
//    bytes objects a table is rebuilt into.
#pragma once

#include "api/unpack.h"
#include "colt1/colt1.h"
#include "container/column_read.h"
#include "container/member_encode.h"
#include "container/member_join.h"
#include "container/thread_plan.h"
#include "core/memory.h"
#include "core/sink.h"
#include "core/workers.h"
