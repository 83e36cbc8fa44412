#include "file/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "file/write_all.h"

namespace {

// Taken by each write of outfile_place_at. The file systems take one
// buffered write of a file at a time anyway (under the file's own lock),
// but threads that wait for the kernel's lock spin on it: on 15 threads,
// half of raw-enc's processor time went there, for no gain in speed.
std::mutex placing;

} // namespace

int outfile_open(OutputFile* out, const char* path, int force, const FileMeta* from, const char* spool,
                 FileError* err) {
    *out = OutputFile{path, Publication{}, 0, Writeback{-1, 0, 0}};
    if (publish_open(path, force, from, spool, &out->pub, err) != 0) return -1;
    out->wb = writeback_for(out->pub.fd);
    return 0;
}

int outfile_write(OutputFile* out, const unsigned char* data, uint64_t len, FileError* err) {
    // In steps, so that the disk works on each while the next is copied.
    for (uint64_t done = 0; done < len;) {
        const uint64_t n = len - done < WRITEBACK_STEP ? len - done : WRITEBACK_STEP;
        if (write_all(out->pub.fd, data + done, n, -1) != 0) {
            const int e = errno;
            publish_abandon(&out->pub);
            return file_fail(err, FILE_FAIL_WRITE, e, out->path);
        }
        writeback_note(&out->wb, out->appended, n);
        out->appended += n;
        done += n;
    }
    return 0;
}

bool outfile_is_regular(const OutputFile* out) {
    struct stat st;
    return fstat(out->pub.fd, &st) == 0 && S_ISREG(st.st_mode);
}

int outfile_place_at(OutputFile* out, uint64_t offset, const unsigned char* data, uint64_t len) {
    {
        const std::lock_guard<std::mutex> hold(placing);
        if (write_all(out->pub.fd, data, len, static_cast<int64_t>(offset)) != 0) return errno != 0 ? errno : EIO;
    }
    writeback_note(&out->wb, offset, len);
    return 0;
}

int outfile_finish(OutputFile* out, FileError* err) { return publish_finish(&out->pub, err); }

void outfile_abandon(OutputFile* out) { publish_abandon(&out->pub); }
