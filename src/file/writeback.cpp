#include "file/writeback.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

namespace {

// Guards `started` and `waited` of every Writeback; a command writes one
// output at a time, so one lock for all costs nothing.
std::mutex bookkeeping;

// A stretch of the file to hand to the disk, with the flags to hand it with
// (none: nothing to do).
struct Range {
    uint64_t from = 0, len = 0;
    unsigned flags = 0;
};

void apply(int fd, const Range& r) {
    if (r.flags != 0)
        (void)sync_file_range(fd, static_cast<off64_t>(r.from), static_cast<off64_t>(r.len), r.flags);
}

} // namespace

Writeback writeback_for(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Writeback{-1, 0, 0};
    return Writeback{fd, 0, 0};
}

void writeback_note(Writeback* wb, uint64_t offset, uint64_t len) {
    if (wb->fd < 0 || len == 0) return;
    const uint64_t end = offset + len;
    Range start, wait;
    {
        const std::lock_guard<std::mutex> hold(bookkeeping);
        if (offset < wb->started || offset > wb->started + WRITEBACK_STEP * 2) {
            // Out of order: this piece alone.
            start = Range{offset, len, SYNC_FILE_RANGE_WRITE};
        } else if (end - wb->started >= WRITEBACK_STEP) {
            start = Range{wb->started, end - wb->started, SYNC_FILE_RANGE_WRITE};
            wb->started = end;
            if (wb->started - wb->waited > WRITEBACK_LAG) {
                const uint64_t upto = wb->started - WRITEBACK_LAG;
                wait = Range{wb->waited, upto - wb->waited,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER};
                wb->waited = upto;
            }
        }
    }
    apply(wb->fd, start);
    apply(wb->fd, wait);
}
