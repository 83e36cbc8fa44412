// What the files of the _narvo binding share.
#ifndef NARVO_PYTHON_BINDING_H
#define NARVO_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "narvo.h"

// Raises narvo.NarvoError (narvo.NarvoMemoryError for NARVO_ERROR_MEMORY)
// with the record's message and code (narvo_module.cpp).
[[noreturn]] void raise_narvo_error(const narvo_error& err);

struct FileError;

// Raises the file layer's failure as the OSError subclass of its errno,
// with the program's message (an existing name: FileExistsError worded as
// Python's open words it); out of memory as MemoryError (output_file.cpp).
[[noreturn]] void raise_file_error(const FileError& err, const pybind11::object& name);

// The file system's bytes of a path given as str, bytes or os.PathLike
// (os.fsencode's), refusing an embedded NUL as open() does (ValueError).
std::string fs_path(const pybind11::object& path);

// The folder the file layer falls back on for a temporary file: $TMPDIR
// when it is an absolute path, else /tmp, as the program's (output_file.cpp).
std::string spool_folder();

// A reader of a descriptor (`ctx` points to the int) for the library's
// callbacks: pread of exactly `len` bytes at `offset`, retried on EINTR;
// 0, or 1 when they cannot all be read (streams.cpp).
int read_fd(void* ctx, uint64_t offset, void* buf, size_t len);

// A reader of a Python callable reader(offset, n) -> bytes-like for the
// library's callbacks (`ctx` points to the PyReader), called with the GIL
// held: 0, or 1 when it gives other than `len` bytes or raises; its error
// is kept in `failure`, for the caller to raise after the call
// (streams.cpp).
struct PyReader {
    pybind11::object reader;
    std::unique_ptr<pybind11::error_already_set> failure;
};
int read_python(void* ctx, uint64_t offset, void* buf, size_t len);

// Ends the writing of a file object's record `f` (its `open` flag, its
// `busy` lock) by `end()`, which returns the file layer's status, with the
// GIL released: raises ValueError when the record was closed already, else
// returns end's status; the record is closed either way.
template <class File, class End>
int end_file(File& f, End end) {
    int rc = 0;
    bool was_open;
    {
        pybind11::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> hold(f.busy);
        was_open = f.open;
        if (was_open) rc = end();
        f.open = false;
    }
    if (!was_open) throw pybind11::value_error("I/O operation on closed file");
    return rc;
}

// Drops what a file object's record `f` has written by `drop()`, with the
// GIL released, unless it is closed already; the record is closed.
template <class File, class Drop>
void drop_file(File& f, Drop drop) {
    pybind11::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(f.busy);
    if (f.open) drop();
    f.open = false;
}

// Raises what a refused context setting would have given a call: `rc` as
// the code, `message` as the text; nothing for NARVO_OK (narvo_module.cpp).
void check_setting(int rc, const char* message);

// The settings of a compression and of a decompression on a context of
// the library; values it refuses raise (check_setting).
void set_compression(narvo_cctx* ctx, int preset, bool extreme, int threads);
void set_decompression(narvo_dctx* ctx, int threads);

// A contiguous read-only view of a bytes-like object, held while the codec
// reads it (the exporter may not resize or free it in the meantime).
struct InputView {
    Py_buffer view{};

    explicit InputView(pybind11::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) throw pybind11::error_already_set();
    }
    ~InputView() { PyBuffer_Release(&view); }
    InputView(const InputView&) = delete;
    InputView& operator=(const InputView&) = delete;

    const void* data() const { return view.buf; }
    size_t size() const { return static_cast<size_t>(view.len); }
};

// A result kept as the library allocated it and released with it (free()):
// a decompressed table, or a chunk of one (member_rows.cpp), is handed to
// Python as a read-only buffer (_narvo.Buffer) so that reads slice it
// without a copy of the whole; the other results become bytes.
struct Buffer {
    narvo_buffer buf{nullptr, 0};

    Buffer() = default;
    ~Buffer() { narvo_free(&buf); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept : buf(std::exchange(other.buf, narvo_buffer{nullptr, 0})) {}
    Buffer& operator=(Buffer&&) = delete;

    // The first position of `byte` in [start, end) or -1; `end` is clamped
    // to the length, a start past the end finds nothing.
    Py_ssize_t find(int byte, Py_ssize_t start, Py_ssize_t end) const {
        const auto n = static_cast<Py_ssize_t>(buf.size);
        if (end < 0 || end > n) end = n;
        if (start < 0) start = 0;
        if (start >= end) return -1;
        const void* at = std::memchr(buf.data + start, byte, static_cast<size_t>(end - start));
        return at == nullptr ? -1 : static_cast<const unsigned char*>(at) - buf.data;
    }
};

#endif
