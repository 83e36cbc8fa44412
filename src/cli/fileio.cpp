/*
 * Loads command inputs whole into memory and passes output work to the file layer, turning
 * failures into the end of the process. A path is opened and checked once, then its bytes are
 * mapped, read to a known size, or read until end of data. Outputs go from open through writes or
 * placed pieces to close, with the OutputFile record carrying the state between calls. Two output
 * calls, output_try_open and output_place_at, hand a failure back instead, so their callers choose
 * when to report it.
 */
#include "cli/fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/fatal.h"
#include "cli/interrupt.h"
#include "core/memory.h"

// The status is taken from the open descriptor, not the path, so it describes the very file that
// will be read even if the name is replaced meanwhile.
int input_open(const char* path, struct stat* st) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_fatal("cannot open %s: %s", path, std::strerror(errno));
    if (fstat(fd, st) != 0) fail_fatal("cannot stat %s: %s", path, std::strerror(errno));
    if (S_ISDIR(st->st_mode)) fail_fatal("cannot read %s", path);
    return fd;
}

namespace {

// read() moves at most about 2 GiB per call on Linux, so reading loops.
constexpr size_t IO_CHUNK = size_t{1} << 30;

// The folder for a spool file that no folder of the output's can hold:
// $TMPDIR when it names a folder by an absolute path, else /tmp.
const char* spool_folder() {
    // An unset, empty or relative TMPDIR gives /tmp; whether the folder exists is not checked
    // here.
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && t[0] == '/' ? t : "/tmp";
}

// Reads from `fd` until end of data, for files whose size the status query
// does not tell. The buffer doubles as it fills.
unsigned char* load_stream(int fd, const char* path, uint64_t* len) {
    size_t cap = size_t{1} << 16;
    auto* buf = static_cast<unsigned char*>(xmalloc(cap));
    size_t got = 0;
    for (;;) {
        if (got == cap) {
            // Capacity runs 64 KiB, 128 KiB and so on up to 2^31, which is MAX_INPUT_SIZE + 1.
            // That one spare byte lets a read show that the input is too long, and the size check
            // below then ends the process before a full buffer of that size would have to grow.
            size_t next = cap * 2;
            if (next > MAX_INPUT_SIZE + 1) next = MAX_INPUT_SIZE + 1;
            auto* grown = static_cast<unsigned char*>(std::realloc(buf, next));
            if (grown == nullptr) fail_fatal("out of memory");
            buf = grown;
            cap = next;
        }
        size_t want = cap - got < IO_CHUNK ? cap - got : IO_CHUNK;
        ssize_t r = read(fd, buf + got, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail_fatal("cannot read %s", path);
        if (r == 0) break;
        got += static_cast<size_t>(r);
        if (got > MAX_INPUT_SIZE) fail_fatal("%s: bad size", path);
    }
    *len = got;
    return buf;
}

// Opens and checks an input by load_file's rules; returns the descriptor
// and, for a regular file, its size (stream: a pipe or the like) and *meta.
int open_input(const char* path, uint64_t* size, bool* stream, FileMeta* meta) {
    struct stat st;
    const int fd = input_open(path, &st);
    *meta = file_meta(st);
    *stream = !S_ISREG(st.st_mode);
    if (*stream) return fd;
    // Checked before any allocation, and it keeps the later casts to size_t in range.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > MAX_INPUT_SIZE) fail_fatal("%s: bad size", path);
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Reads an opened input whole into a new heap buffer.
unsigned char* read_input(int fd, const char* path, uint64_t size, bool stream, uint64_t* len) {
    if (stream) {
        unsigned char* buf = load_stream(fd, path, len);
        close(fd);
        return buf;
    }
    // An empty file skips the loop and still yields a buffer that can be freed, since xmalloc
    // turns 0 bytes into 1.
    auto* buf = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(size)));
    size_t got = 0;
    while (got < size) {
        size_t want = size - got < IO_CHUNK ? static_cast<size_t>(size - got) : IO_CHUNK;
        ssize_t r = read(fd, buf + got, want);
        if (r < 0 && errno == EINTR) continue;
        // End of data before `size` bytes means the file shrank after its status was taken; going
        // on would return a partly filled buffer. Bytes added since then are not read.
        if (r <= 0) fail_fatal("cannot read %s", path);
        got += static_cast<size_t>(r);
    }
    close(fd);
    *len = size;
    return buf;
}

} // namespace

unsigned char* load_file(const char* path, uint64_t* len) {
    uint64_t size = 0;
    bool stream = false;
    FileMeta meta{};
    int fd = open_input(path, &size, &stream, &meta);
    return read_input(fd, path, size, stream, len);
}

InputBytes load_input(const char* path) {
    uint64_t size = 0;
    bool stream = false;
    FileMeta meta{};
    int fd = open_input(path, &size, &stream, &meta);
    // Streams have no size to map. If mmap fails, the descriptor is still open at offset 0, so the
    // code falls through to an ordinary read.
    if (!stream && size >= MAP_MIN_SIZE) {
        void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            // The mapping stays valid after its descriptor is closed.
            close(fd);
            interrupt_map_guard(path);
            madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
            return InputBytes{static_cast<unsigned char*>(p), size, true, meta};
        }
    }
    uint64_t len = 0;
    unsigned char* data = read_input(fd, path, size, stream, &len);
    return InputBytes{data, len, false, meta};
}

// `mapped` and `len` must still be as load_input set them, because they choose between munmap and
// free and give the length to unmap.
void release_input(InputBytes* in) {
    if (in->mapped)
        munmap(in->data, static_cast<size_t>(in->len));
    else
        std::free(in->data);
    in->data = nullptr;
}

// Formats into 512 bytes first; a text of 600 characters is made again in a heap buffer of 601. If
// that cannot be had, the shortened text is reported.
void fail_file(const FileError& err) {
    char local[512];
    const size_t n = file_error_text(err, local, sizeof local);
    if (n < sizeof local) fail_fatal("%s", local);
    auto* line = static_cast<char*>(std::malloc(n + 1));
    if (line == nullptr) fail_fatal("%s", local);
    file_error_text(err, line, n + 1);
    fail_fatal("%s", line);
}

int output_try_open(const char* path, int force, const FileMeta* from, OutputFile* out, FileError* err) {
    // Comes before the open, so that interrupt handling is set up by the time an output exists.
    interrupt_install();
    return outfile_open(out, path, force, from, spool_folder(), err);
}

OutputFile output_open(const char* path, int force, const FileMeta* from) {
    OutputFile out;
    FileError err{};
    if (output_try_open(path, force, from, &out, &err) != 0) fail_file(err);
    return out;
}

void output_write(OutputFile* out, const unsigned char* data, uint64_t len) {
    FileError err{};
    if (outfile_write(out, data, len, &err) != 0) fail_file(err);
}

bool output_is_regular(const OutputFile* out) { return outfile_is_regular(out); }

int output_place_at(OutputFile* out, uint64_t offset, const unsigned char* data, uint64_t len) {
    return outfile_place_at(out, offset, data, len);
}

void output_write_failed(OutputFile* out) {
    outfile_abandon(out);
    fail_fatal("cannot write %s", out->path);
}

void output_discard(OutputFile* out) { outfile_abandon(out); }

void output_close(OutputFile* out) {
    FileError err{};
    if (outfile_finish(out, &err) != 0) fail_file(err);
}

void save_file(const char* path, const unsigned char* data, uint64_t len, int force) {
    OutputFile out = output_open(path, force, nullptr);
    output_write(&out, data, len);
    output_close(&out);
}

namespace {

// Always returns 0, because output_write does not come back from a failure; a rebuild through this
// sink is therefore never stopped by it.
int flush_to_output(void* ctx, const unsigned char* data, uint64_t n) {
    output_write(static_cast<OutputFile*>(ctx), data, n);
    return 0;
}

} // namespace

// The sink only borrows `window` and `out`: both must outlive it, and the caller still closes the
// output and frees the window.
ByteSink output_sink(OutputFile* out, unsigned char* window) {
    return ByteSink{window, OUTPUT_WINDOW, flush_to_output, out};
}
