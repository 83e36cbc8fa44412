// _narvo.Append, _narvo.check_members and _narvo.check_join: appending to a
// .narvo file. Append is narvo.open(path, "ab") through the file layer's
// append (src/file/append.h: the old file's bytes and the new members
// published whole by a rename, or nothing; appenders in turn under a lock; a
// FIFO written as "wb" writes it), with the library's rule for what may be
// appended to and what the result must be (container/member_join.h), checked
// on the old file at open and on the whole new file before it is published.
// check_members applies that rule to the old bytes of a file object, and
// check_join compares the line ending of a new table's first row with the
// old file's, so that a file object is refused before any member is
// written to it.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "binding.h"
#include "api/module.h"
#include "file/append.h"

namespace py = pybind11;

namespace {

int read_fd_at(void* ctx, uint64_t offset, unsigned char* buf, size_t len) { return read_fd(ctx, offset, buf, len); }

int read_python_at(void* ctx, uint64_t offset, unsigned char* buf, size_t len) {
    return read_python(ctx, offset, buf, len);
}

// Raises the rule's refusal `status` as the library's error.
[[noreturn]] void raise_join(int status) {
    narvo_error err{};
    switch (status) {
    case MEMBER_JOIN_MIXED:
    case MEMBER_JOIN_UNENDED: err.code = NARVO_ERROR_CSV; break;
    case MEMBER_JOIN_NO_MEMORY: err.code = NARVO_ERROR_MEMORY; break;
    case MEMBER_JOIN_READ: err.code = NARVO_ERROR_READ; break;
    case MEMBER_JOIN_HEADER: err.code = NARVO_ERROR_HEADER; break;
    default: err.code = NARVO_ERROR_CORRUPT; break;
    }
    std::snprintf(err.message, sizeof err.message, "%s", member_join_text(status));
    raise_narvo_error(err);
}

// What the file layer's check was told: the rule's last refusal and the old
// file's line ending; whether a signal's handler raised while the lock was
// waited for.
struct CheckState {
    int status = MEMBER_JOIN_OK;
    int ending = -1;
    bool raised = false;
};

// A signal interrupted the wait for another appender's lock: its Python
// handler runs (Ctrl-C raises KeyboardInterrupt), and an exception ends
// the wait.
int interrupted(void* ctx) {
    auto* state = static_cast<CheckState*>(ctx);
    py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0) {
        state->raised = true;
        return 1;
    }
    return 0;
}

int check_file(void* ctx, int fd, uint64_t len, uint64_t old_len) {
    auto* state = static_cast<CheckState*>(ctx);
    const XzReadAt read{read_fd_at, &fd};
    int ending = -1;
    // At open the old file is to be followed by more members; before
    // publishing the whole new file is checked.
    const bool old_alone = len == old_len;
    state->status = member_join_whole(read, len, UINT64_MAX, old_alone, &ending);
    if (old_alone) state->ending = ending;
    return state->status;
}

// One append being written. The GIL is released around every call into the
// file layer; `busy` keeps two Python threads from using the record at once.
struct PyAppend {
    py::object name;
    std::string path;
    std::string spool;
    CheckState state;
    Append a{};
    bool open = false;
    std::mutex busy;

    PyAppend() = default;
    PyAppend(const PyAppend&) = delete;
    PyAppend& operator=(const PyAppend&) = delete;
    ~PyAppend() {
        if (open) append_abandon(&a);
    }
};

[[noreturn]] void raise_append_error(const PyAppend& f, const FileError& err) {
    if (err.what == FILE_FAIL_REFUSED) raise_join(f.state.status);
    raise_file_error(err, f.name);
}

std::unique_ptr<PyAppend> open_append(const py::object& path) {
    auto f = std::make_unique<PyAppend>();
    f->path = fs_path(path);
    f->name = path;
    f->spool = spool_folder();
    FileError err{};
    int rc;
    {
        py::gil_scoped_release unlocked;
        rc = append_open(&f->a, f->path.c_str(), f->spool.c_str(), AppendCheck{check_file, &f->state, interrupted},
                         &err);
    }
    if (rc != 0 && f->state.raised) throw py::error_already_set();
    if (rc != 0) raise_append_error(*f, err);
    f->open = true;
    return f;
}

size_t write_append(PyAppend& f, const py::handle& data) {
    InputView view(data);
    FileError err{};
    int rc = 0;
    {
        py::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> hold(f.busy);
        if (!f.open) {
            rc = 1;
        } else {
            rc = append_write(&f.a, static_cast<const unsigned char*>(view.data()), view.size(), &err);
            if (rc != 0) f.open = false; // the file layer dropped the append
        }
    }
    if (rc == 1) throw py::value_error("I/O operation on closed file");
    if (rc != 0) raise_append_error(f, err);
    return view.size();
}

void finish_append(PyAppend& f) {
    FileError err{};
    const int rc = end_file(f, [&] { return append_finish(&f.a, &err); });
    if (rc != 0 && f.state.raised) throw py::error_already_set();
    if (rc != 0) raise_append_error(f, err);
}

void abandon_append(PyAppend& f) {
    drop_file(f, [&] { append_abandon(&f.a); });
}

// The rule on a file of members (`source`: a descriptor read with pread, or
// a reader(offset, n) -> bytes): the old bytes of a file object to be
// followed by more members (`more`), or a whole file to be read. Returns
// their line ending (1 CR LF, 0 LF, -1 none yet), or raises the refusal.
int check_members(const py::handle& source, uint64_t size, bool more) {
    int ending = -1;
    int rc;
    if (py::isinstance<py::int_>(source)) {
        int fd = source.cast<int>();
        py::gil_scoped_release unlocked;
        rc = member_join_whole(XzReadAt{read_fd_at, &fd}, size, UINT64_MAX, more, &ending);
    } else {
        PyReader reader{py::reinterpret_borrow<py::object>(source), nullptr};
        rc = member_join_whole(XzReadAt{read_python_at, &reader}, size, UINT64_MAX, more, &ending);
        if (reader.failure) throw *reader.failure;
    }
    // A file to be read: a member whose start cannot be decoded is left to
    // its decoding, which reports it after the rows before it, as d does.
    if (!more && rc != MEMBER_JOIN_MIXED && rc != MEMBER_JOIN_UNENDED) return -1;
    if (rc != MEMBER_JOIN_OK) raise_join(rc);
    return ending;
}

// A new table whose first row ends with `crlf` (1 CR LF, 0 LF) after an
// old file whose rows end as `old` says (-1: either).
// How the first row that ends in `data` ends, by the transpose's rule (a CR
// before its LF: CR LF); `before` is the byte before `data` (-1: none).
// Returns 1 CR LF, 0 LF, -1 when no row ends in `data`.
int first_row_ending(int before, py::handle data) {
    InputView in(data);
    const auto* p = static_cast<const unsigned char*>(in.data());
    const void* lf = std::memchr(p, '\n', in.size());
    if (lf == nullptr) return -1;
    const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(lf) - p);
    const int prev = at > 0 ? p[at - 1] : before;
    return prev == '\r' ? 1 : 0;
}

void check_join(int old, int crlf) {
    MemberJoin j{old, false, 0};
    const MemberHead head{2, crlf != 0 ? 1 : 0, 1};
    if (const int rc = member_join_next(&j, head); rc != MEMBER_JOIN_OK) raise_join(rc);
}

} // namespace

// Adds Append, check_members and check_join to the module `m` (called from
// its init).
void register_append(py::module_& m) {
    py::class_<PyAppend>(m, "Append", "Append(path): new members after those of a .narvo file, whole or not at all.")
        .def(py::init(&open_append), py::arg("path"),
             "Opens `path` (str, bytes or os.PathLike) for appending: an existing file is locked against other "
             "appenders and checked (NarvoError when more rows may not follow it); a missing one is created at the "
             "end; a FIFO or device is written as opened. OSError for what the file layer refuses.")
        .def("write", &write_append, py::arg("data"), "write(data) -> int: adds the bytes of new members.")
        .def("finish", &finish_append,
             "finish() -> None: checks the whole new file and puts it under the name (rename, synced).")
        .def("abandon", &abandon_append, "abandon() -> None: drops the append; the old file is as it was.")
        .def_property_readonly("ending", [](const PyAppend& f) { return f.state.ending; },
                               "How the old file's rows end: 1 CR LF, 0 LF, -1 not known (no ended row, no file).")
        .def_property_readonly("closed", [](const PyAppend& f) { return !f.open; });
    m.def("check_members", &check_members, py::arg("source"), py::arg("size"), py::arg("more"),
          "check_members(fd_or_reader, size, more) -> int: the line ending (1 CR LF, 0 LF, -1 none) of a file of "
          "members whose members join into one table (and, with `more`, that more members may follow); NarvoError "
          "with what narvo d says when they do not. Without `more`, a member whose start cannot be decoded is left "
          "to its decoding (-1).");
    m.def("first_row_ending", &first_row_ending, py::arg("before"), py::arg("data"),
          "first_row_ending(before, data) -> int: how the first row that ends in `data` ends (1 CR LF, 0 LF, "
          "-1 none ends there), `before` being the byte before `data` (-1 for none).");
    m.def("check_join", &check_join, py::arg("old"), py::arg("crlf"),
          "check_join(old, crlf) -> None: NarvoError when a new table whose first row ends with CR LF (crlf 1) or "
          "LF (0) may not follow rows that end as `old` says (1, 0, -1 either).");
}
