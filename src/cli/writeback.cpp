/*
 * Starts write-out of a regular file while it is still being written, then waits for the older
 * part, so that dirty pages do not pile up. writeback_note moves both marks forward, and waited
 * stays behind started.
 */
#include "cli/writeback.h"

#include <fcntl.h>
#include <sys/stat.h>

Writeback writeback_for(int fd) {
    struct stat st;
    // The fd of -1 turns later writeback_note calls into no-ops.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Writeback{-1, 0, 0};
    return Writeback{fd, 0, 0};
}

void writeback_note(Writeback* wb, uint64_t offset, uint64_t len) {
    if (wb->fd < 0 || len == 0) return;
    const uint64_t end = offset + len;
    // Neither mark moves here, so a gap before a far piece is not counted as started.
    if (offset < wb->started || offset > wb->started + WRITEBACK_STEP * 2) {
        // Out of order: this piece alone.
        (void)sync_file_range(wb->fd, static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
        return;
    }
    if (end - wb->started < WRITEBACK_STEP) return;
    (void)sync_file_range(wb->fd, static_cast<off64_t>(wb->started), static_cast<off64_t>(end - wb->started),
                          SYNC_FILE_RANGE_WRITE);
    wb->started = end;
    // With waited 0 and started WRITEBACK_LAG + 5, the wait covers bytes 0 to 4 and waited becomes
    // 5.
    if (wb->started - wb->waited > WRITEBACK_LAG) {
        const uint64_t upto = wb->started - WRITEBACK_LAG;
        (void)sync_file_range(wb->fd, static_cast<off64_t>(wb->waited), static_cast<off64_t>(upto - wb->waited),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        wb->waited = upto;
    }
}
