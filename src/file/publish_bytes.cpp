// The bytes' file of an output and the release of a Publication: see
// file/publish_bytes.h.
#include "file/publish_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file/hooks.h"
#include "file/publish_paths.h"
#include "file/publish_seam.h"

// Makes the file that holds an output's bytes and releases what a Publication holds.
// open_bytes_file tries an unnamed file first, unless the flag here is set, then a named one; a
// non-null temp marks the named case, which drop_temp relies on. The failure helpers clean up
// before they fill the error.
bool publish_refuse_unnamed_seam = false;

namespace publishing {

int open_bytes_file(Publication* pub, int dir, mode_t unnamed_mode) {
    if (!publish_refuse_unnamed_seam) {
        int fd = openat_retrying(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, unnamed_mode);
        if (fd >= 0) {
            // The name is given through /proc; without it, the fallback.
            if (access(fd_path(fd).text, F_OK) == 0) {
                pub->fd = fd;
                return 0;
            }
            close(fd);
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            // Other errors, such as EACCES or ENOSPC, end the attempt without trying a named file.
            return errno;
        }
    }
    // Creating the temporary and guarding it are one step for the signals.
    const FileHooks& hooks = file_hooks();
    // Starting at EEXIST lets the loop run; 64 name collisions in a row return it.
    int e = EEXIST;
    for (int attempt = 0; attempt < 64 && e == EEXIST; ++attempt) {
        char* name = temp_name();
        if (name == nullptr) return ENOMEM;
        hooks.block();
        int fd = openat_retrying(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            pub->fd = fd;
            pub->temp = name;
            pub->temp_dir = dir;
            // With 0666 and a umask of 022, finish_named ends at 0644; 0600 stays private.
            pub->widen = unnamed_mode != 0600;
            hooks.guard(dir, name);
            hooks.unblock();
            return 0;
        }
        // Saved at once, since unblock and free may change errno.
        e = errno;
        hooks.unblock();
        std::free(name);
    }
    return e;
}

void drop_temp(Publication* pub) {
    if (pub->temp == nullptr) return;
    unlinkat(pub->temp_dir, pub->temp, 0);
    file_hooks().unguard();
    std::free(pub->temp);
    pub->temp = nullptr;
}

void release(Publication* pub) {
    std::free(pub->base);
    pub->base = nullptr;
    close_if_open(&pub->dirfd);
    close_if_open(&pub->spool_dir);
    // Borrowed from dirfd or spool_dir, so not closed itself; drop_temp must run earlier, while
    // that folder is open.
    pub->temp_dir = -1;
}

int fail_open(Publication* pub, FileError* err, int code) {
    close_if_open(&pub->fd);
    close_if_open(&pub->target_fd);
    release(pub);
    return file_fail(err, FILE_FAIL_OPEN, code, pub->path);
}

int fail_publish(Publication* pub, FileError* err, FileFailure what, int code) {
    publish_abandon(pub);
    return file_fail(err, what, code, pub->path);
}

} // namespace publishing
