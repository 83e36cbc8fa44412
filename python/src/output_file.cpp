// _narvo.OutputFile: a file written through the program's file layer
// (src/file), so that a path written from Python gets every guarantee of
// the narvo program's outputs from the same code: whole or absent under its
// name (an unnamed file in the target's folder, linked or renamed into
// place once complete and synced), links followed by the kernel and never
// resolved here, devices, FIFOs and /dev/stdout written as opened, an old
// file's mode and owner kept (set-user-ID and set-group-ID never copied).
// No signal handler is installed: the file layer's hooks stay at doing
// nothing inside Python.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "binding.h"
#include "file/output_file.h"

namespace py = pybind11;

namespace {

// One output being written. The GIL is released around every call into the
// file layer; `busy` keeps two Python threads from using the record at once.
struct PyOutputFile {
    py::object name;   // the path as given (str or bytes), for the error's filename
    std::string path;  // its bytes, as the system takes them
    std::string spool; // the folder for a spool file: $TMPDIR when absolute, else /tmp
    OutputFile out{};
    bool open = false;
    std::mutex busy;

    PyOutputFile() = default;
    PyOutputFile(const PyOutputFile&) = delete;
    PyOutputFile& operator=(const PyOutputFile&) = delete;
    // An output never finished is dropped: nothing new under its name.
    ~PyOutputFile() {
        if (open) outfile_abandon(&out);
    }
};

} // namespace

[[noreturn]] void raise_file_error(const FileError& err, const py::object& name) {
    if (err.what == FILE_FAIL_NO_MEMORY) throw std::bad_alloc();
    // An existing name is Python's FileExistsError, worded as open(name,
    // "x") words it: the program's words speak of its -f option.
    if (err.what == FILE_FAIL_EXISTS) {
        py::tuple args = py::make_tuple(EEXIST, py::str(std::strerror(EEXIST)), name);
        PyErr_SetObject(PyExc_OSError, args.ptr());
        throw py::error_already_set();
    }
    std::string text(file_error_text(err, nullptr, 0), '\0');
    file_error_text(err, text.data(), text.size() + 1);
    const int code = err.code != 0 ? err.code : EIO;
    py::tuple args = py::make_tuple(code, py::str(text), name);
    PyErr_SetObject(PyExc_OSError, args.ptr());
    throw py::error_already_set();
}

std::string fs_path(const py::object& path) {
    // A path as given: str becomes the file system's bytes, bytes are kept.
    py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fs) throw py::error_already_set();
    if (PyUnicode_Check(fs.ptr())) {
        fs = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
        if (!fs) throw py::error_already_set();
    }
    std::string bytes = py::bytes(fs);
    if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return bytes;
}

std::string spool_folder() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && t[0] == '/' ? t : "/tmp";
}

namespace {

void check_open(const PyOutputFile& f) {
    if (!f.open) throw py::value_error("I/O operation on closed file");
}

std::unique_ptr<PyOutputFile> open_output(const py::object& path, bool exclusive) {
    auto f = std::make_unique<PyOutputFile>();
    f->path = fs_path(path);
    f->name = path;
    f->spool = spool_folder();
    FileError err{};
    int rc;
    {
        py::gil_scoped_release unlocked;
        rc = outfile_open(&f->out, f->path.c_str(), exclusive ? 0 : 1, nullptr, f->spool.c_str(), &err);
    }
    if (rc != 0) raise_file_error(err, f->name);
    f->open = true;
    return f;
}

size_t write_output(PyOutputFile& f, const py::handle& data) {
    Py_buffer view{};
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
    const auto len = static_cast<size_t>(view.len);
    // Any layout is taken: a view that is not one contiguous run is copied
    // into one first.
    std::unique_ptr<char[]> copy;
    const void* bytes = view.buf;
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        copy.reset(new char[len > 0 ? len : 1]);
        if (PyBuffer_ToContiguous(copy.get(), &view, view.len, 'C') != 0) throw py::error_already_set();
        bytes = copy.get();
    }
    FileError err{};
    int rc = 0;
    {
        py::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> hold(f.busy);
        if (!f.open) {
            rc = 1;
        } else {
            rc = outfile_write(&f.out, static_cast<const unsigned char*>(bytes), len, &err);
            if (rc != 0) f.open = false; // the file layer dropped the output
        }
    }
    if (rc == 1) check_open(f);
    if (rc != 0) raise_file_error(err, f.name);
    return len;
}

void finish_output(PyOutputFile& f) {
    FileError err{};
    if (end_file(f, [&] { return outfile_finish(&f.out, &err); }) != 0) raise_file_error(err, f.name);
}

void abandon_output(PyOutputFile& f) {
    drop_file(f, [&] { outfile_abandon(&f.out); });
}

} // namespace

// Adds OutputFile to the module `m` (called from its init).
void register_output_file(py::module_& m) {
    py::class_<PyOutputFile>(m, "OutputFile",
                             "OutputFile(path, exclusive): an output written whole or not at all, as narvo's own.")
        .def(py::init(&open_output), py::arg("path"), py::arg("exclusive"),
             "Opens `path` (str, bytes or os.PathLike, used as given) for writing. exclusive: any existing name is "
             "refused (FileExistsError); else an existing file is replaced once the output is complete. Refusals "
             "(a missing folder, a folder that takes no file, a read-only file) raise OSError here.")
        .def("write", &write_output, py::arg("data"),
             "write(data) -> int: appends the bytes of a bytes-like object of any layout.")
        .def("finish", &finish_output,
             "finish() -> None: puts the complete output in place (metadata, fsync, name, folder sync).")
        .def("abandon", &abandon_output, "abandon() -> None: drops the output; an old file is left as it was.")
        .def_property_readonly("closed", [](const PyOutputFile& f) { return !f.open; });
}
