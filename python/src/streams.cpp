// _narvo.CStream, _narvo.DStream and _narvo.list_members: the library's
// streams of members (narvo_cstream, narvo_dstream) driven from Python, and
// the listing of a file's members (narvo_list_members) through a descriptor
// or a Python reader.
//
// Threads: the GIL is released around every step of a stream, so that a
// stream may be driven from one Python thread while others run (narvo.open's
// reader decodes the next member on a thread of its own this way). A stream
// belongs to one thread at a time; `busy` refuses a second caller rather
// than letting two drive it at once.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "binding.h"
#include "narvo.h"

namespace py = pybind11;

namespace {

// The four calls of one kind of stream.
template <typename S> struct StreamCalls {
    int (*write)(S*, const void*, size_t, size_t*, narvo_error*);
    int (*finish)(S*, narvo_error*);
    int (*read)(S*, void*, size_t, size_t*, narvo_error*);
    void (*free)(S*);
};

// One stream of the library with its lock.
template <typename S> struct Stream {
    S* s = nullptr;
    StreamCalls<S> calls;
    std::mutex busy;

    Stream(S* made, StreamCalls<S> c) : s(made), calls(c) {
        if (s == nullptr) throw std::bad_alloc();
    }
    ~Stream() { calls.free(s); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Runs `step(&err)` on the stream with the GIL released and raises its
    // failure.
    template <typename Step> void run(Step&& step) {
        narvo_error err{};
        int rc;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> hold(busy, std::try_to_lock);
            if (!hold.owns_lock()) {
                err.code = NARVO_ERROR_ARGUMENT;
                std::strcpy(err.message, "the stream is in use by another thread");
                rc = err.code;
            } else {
                rc = step(&err);
            }
        }
        if (rc != NARVO_OK) raise_narvo_error(err);
    }

    // write(data) -> int: how many bytes of `data` the stream took.
    size_t write(py::handle data) {
        InputView in(data);
        size_t taken = 0;
        run([&](narvo_error* e) { return calls.write(s, in.data(), in.size(), &taken, e); });
        return taken;
    }

    void finish() {
        run([&](narvo_error* e) { return calls.finish(s, e); });
    }

    // read(cap) -> bytes: up to `cap` bytes of output, b"" when none waits.
    // The bytes object is made at `cap` and shrunk to what was copied.
    py::bytes read(size_t cap) {
        if (cap > static_cast<size_t>(PY_SSIZE_T_MAX)) throw py::value_error("cap too large");
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
        if (raw == nullptr) throw py::error_already_set();
        size_t got = 0;
        try {
            char* dst = PyBytes_AS_STRING(raw);
            run([&](narvo_error* e) { return calls.read(s, dst, cap, &got, e); });
        } catch (...) {
            Py_DECREF(raw);
            throw;
        }
        if (got != cap && _PyBytes_Resize(&raw, static_cast<Py_ssize_t>(got)) != 0) throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(raw);
    }
};

using CStream = Stream<narvo_cstream>;
using DStream = Stream<narvo_dstream>;

std::unique_ptr<CStream> make_cstream(int preset, bool extreme, int threads, long long member_size) {
    std::unique_ptr<narvo_cctx, void (*)(narvo_cctx*)> ctx(narvo_cctx_create(), narvo_cctx_free);
    if (!ctx) throw std::bad_alloc();
    set_compression(ctx.get(), preset, extreme, threads);
    check_setting(narvo_cctx_set(ctx.get(), NARVO_PARAM_MEMBER_SIZE, member_size), "member size out of range");
    return std::make_unique<CStream>(
        narvo_cstream_create(ctx.get()),
        StreamCalls<narvo_cstream>{narvo_cstream_write, narvo_cstream_finish, narvo_cstream_read, narvo_cstream_free});
}

std::unique_ptr<DStream> make_dstream(int threads) {
    std::unique_ptr<narvo_dctx, void (*)(narvo_dctx*)> ctx(narvo_dctx_create(), narvo_dctx_free);
    if (!ctx) throw std::bad_alloc();
    set_decompression(ctx.get(), threads);
    return std::make_unique<DStream>(
        narvo_dstream_create(ctx.get()),
        StreamCalls<narvo_dstream>{narvo_dstream_write, narvo_dstream_finish, narvo_dstream_read, narvo_dstream_free});
}



py::list to_list(const std::vector<narvo_member>& members) {
    py::list out;
    for (const narvo_member& m : members) out.append(py::make_tuple(m.offset, m.container_size, m.original_size));
    return out;
}

// The members of a file of `size` bytes: a list of (offset, container_size,
// original_size). `source` is a descriptor (int), read with pread and the
// GIL released, or a callable reader(offset, n) -> bytes.
py::list list_members(py::handle source, uint64_t size) {
    narvo_error err{};
    size_t count = 0;
    std::vector<narvo_member> members;
    if (py::isinstance<py::int_>(source)) {
        int fd = source.cast<int>();
        int rc;
        {
            py::gil_scoped_release unlocked;
            rc = narvo_list_members(read_fd, &fd, size, nullptr, 0, &count, &err);
            if (rc == NARVO_OK) {
                members.resize(count);
                rc = narvo_list_members(read_fd, &fd, size, members.data(), count, &count, &err);
            }
        }
        if (rc != NARVO_OK) raise_narvo_error(err);
        return to_list(members);
    }
    PyReader reader{py::reinterpret_borrow<py::object>(source), nullptr};
    int rc = narvo_list_members(read_python, &reader, size, nullptr, 0, &count, &err);
    if (rc == NARVO_OK) {
        members.resize(count);
        rc = narvo_list_members(read_python, &reader, size, members.data(), count, &count, &err);
    }
    if (reader.failure) throw *reader.failure;
    if (rc != NARVO_OK) raise_narvo_error(err);
    return to_list(members);
}

template <typename S> void add_stream(py::module_& m, const char* name, const char* doc) {
    py::class_<S>(m, name, doc)
        .def("write", &S::write, py::arg("data"), "write(data) -> int: how many bytes the stream took.")
        .def("finish", &S::finish, "finish() -> None: the input has ended.")
        .def("read", &S::read, py::arg("cap"), "read(cap) -> bytes: up to cap bytes of output, b\"\" when none waits.");
}

} // namespace

int read_python(void* ctx, uint64_t offset, void* buf, size_t len) {
    auto* r = static_cast<PyReader*>(ctx);
    try {
        py::object got = r->reader(offset, len);
        InputView view(got);
        if (view.size() != len) return 1;
        std::memcpy(buf, view.data(), len);
        return 0;
    } catch (py::error_already_set& e) {
        r->failure = std::make_unique<py::error_already_set>(std::move(e));
        return 1;
    }
}

// The reader of a listing through a descriptor: pread with the GIL released.
int read_fd(void* ctx, uint64_t offset, void* buf, size_t len) {
    const int fd = *static_cast<int*>(ctx);
    auto* at = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = pread(fd, at, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        at += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

// Adds CStream, DStream and list_members to the module `m` (called from its
// init).
void register_streams(py::module_& m) {
    add_stream<CStream>(m, "CStream",
                        "CStream(preset, extreme, threads, member_size): a table in pieces to a file of members.");
    add_stream<DStream>(m, "DStream", "DStream(threads): a file of members in pieces to its table.");
    m.def("cstream", &make_cstream, py::arg("preset"), py::arg("extreme"), py::arg("threads"), py::arg("member_size"),
          "cstream(preset, extreme, threads, member_size) -> CStream.");
    m.def("dstream", &make_dstream, py::arg("threads"), "dstream(threads) -> DStream.");
    m.def("list_members", &list_members, py::arg("source"), py::arg("size"),
          "list_members(fd_or_reader, size) -> [(offset, container_size, original_size)]: a file's members, "
          "read from its end (nothing decoded).");
}
