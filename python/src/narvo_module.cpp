// _narvo: the Python binding of libnarvo. A thin layer: each function takes
// a bytes-like object through the buffer protocol (no copy), releases the
// GIL while the codec works, and raises narvo.NarvoError with the library's
// code and message when a call fails (narvo.NarvoMemoryError, a
// MemoryError, for NARVO_ERROR_MEMORY). The package narvo builds the public
// interface on top of it.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "core/memory.h" // advise_huge_pages, as api/module.h lists it
#include "narvo.h"

namespace py = pybind11;

namespace {

// narvo._error.NarvoError and NarvoMemoryError, looked up once when the
// module is loaded. The references are kept for the life of the process
// (the types outlive every call that raises them).
PyObject* error_type = nullptr;
PyObject* memory_error_type = nullptr;

// Raised from a failed call: the Python error is set, the binding returns.
struct SetPythonError {};

[[noreturn]] void raise_narvo(const narvo_error& err) {
    py::str message(err.message);
    py::int_ code(err.code);
    PyObject* type = err.code == NARVO_ERROR_MEMORY ? memory_error_type : error_type;
    PyErr_SetObject(type, py::make_tuple(message, code).ptr());
    throw py::error_already_set();
}

void check_status(int rc, const narvo_error& err) {
    if (rc != NARVO_OK) raise_narvo(err);
}

// The bytes of `b` as a new bytes object (one copy); `b` is released.
py::bytes to_bytes(Buffer& b) {
    py::bytes out(reinterpret_cast<const char*>(b.buf.data), b.buf.size);
    narvo_free(&b.buf);
    return out;
}

// Runs `call(&err)`, a library call, with the GIL released, and raises its
// error when it fails.
template <typename Call>
void call_unlocked(Call&& call) {
    narvo_error err{};
    int rc;
    {
        py::gil_scoped_release unlocked;
        rc = call(&err);
    }
    check_status(rc, err);
}

// A context of the library, released with it.
template <typename Ctx, Ctx* (*Create)(), void (*Free)(Ctx*)>
struct Context {
    Ctx* ctx = Create();

    Context() {
        if (ctx == nullptr) throw std::bad_alloc();
    }
    ~Context() { Free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};
using CompressContext = Context<narvo_cctx, narvo_cctx_create, narvo_cctx_free>;
using DecompressContext = Context<narvo_dctx, narvo_dctx_create, narvo_dctx_free>;

py::bytes compress(py::handle data, int preset, bool extreme, int threads) {
    InputView in(data);
    CompressContext c;
    set_compression(c.ctx, preset, extreme, threads);
    Buffer out;
    call_unlocked([&](narvo_error* err) { return narvo_compress(c.ctx, in.data(), in.size(), &out.buf, err); });
    return to_bytes(out);
}

py::bytes decompress_copied(const InputView& in, narvo_dctx* ctx) {
    Buffer out;
    call_unlocked([&](narvo_error* err) { return narvo_decompress(ctx, in.data(), in.size(), &out.buf, err); });
    return to_bytes(out);
}

// narvo_read_at over bytes in memory.
int read_memory(void* ctx, uint64_t offset, void* buf, size_t len) {
    const auto* in = static_cast<const InputView*>(ctx);
    if (offset > in->size() || len > in->size() - offset) return -1;
    std::memcpy(buf, static_cast<const unsigned char*>(in->data()) + offset, len);
    return 0;
}

// The most bytes the tables of a container or of a file of members (whose
// sizes narvo_decompressed_size has accepted) hold when their COLT1 texts
// were made by the encoder: twice the texts and 64 bytes a member. For
// bytes that are not members the first header's claim counts (the
// decompression then refuses them as one container).
uint64_t tables_bound(const InputView& in) {
    narvo_info info{};
    info.size = sizeof info;
    narvo_error err{};
    size_t count = 0;
    auto* source = const_cast<InputView*>(&in);
    std::vector<narvo_member> members;
    if (narvo_list_members(read_memory, source, in.size(), nullptr, 0, &count, &err) == NARVO_OK && count >= 2) {
        members.resize(count);
        check_status(narvo_list_members(read_memory, source, in.size(), members.data(), count, &count, &err), err);
    } else {
        members.assign(1, narvo_member{0, in.size(), 0});
    }
    uint64_t bound = 0;
    for (const narvo_member& m : members) {
        check_status(narvo_read_info(static_cast<const unsigned char*>(in.data()) + m.offset,
                                     static_cast<size_t>(m.container_size), &info, &err),
                     err);
        const uint64_t most = info.transposed_size > UINT64_MAX / 4 ? UINT64_MAX : 2 * info.transposed_size + 64;
        bound = most > UINT64_MAX - bound ? UINT64_MAX : bound + most;
    }
    return bound;
}

// The CSV is rebuilt straight into the bytes object that is returned: its
// size is asked first (a file of members: the sum of its members'), the
// object made at that size, and the codec writes into it with the GIL
// released (nothing else can see the object yet). The table of a text the
// encoder made is never more than twice the text and a few bytes a member
// (a row of one empty field is a line end, CR LF at most, and an LF in the
// text): a larger claim of the headers, which the decompression almost
// always refuses, is decompressed into a buffer of the library's instead,
// so that the claim is never allocated (and a text made otherwise still
// decompresses, copied once).
py::bytes decompress(py::handle data, int threads) {
    InputView in(data);
    DecompressContext c;
    set_decompression(c.ctx, threads);
    uint64_t size = 0;
    narvo_error err{};
    check_status(narvo_decompressed_size(in.data(), in.size(), &size, &err), err);
    if (size > tables_bound(in) || size > static_cast<uint64_t>(PY_SSIZE_T_MAX))
        return decompress_copied(in, c.ctx);
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (raw == nullptr) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::bytes>(raw);
    char* dst = PyBytes_AS_STRING(raw);
    // The rebuild faults the object's pages in: one fault per 2 MiB instead
    // of one per 4 KiB (on 64 MiB, a tenth of the call's time).
    advise_huge_pages(dst, static_cast<size_t>(size));
    size_t written = 0;
    call_unlocked([&](narvo_error* e) {
        return narvo_decompress_into(c.ctx, in.data(), in.size(), dst, static_cast<size_t>(size), &written, e);
    });
    return out;
}

py::tuple read_info(py::handle data) {
    InputView in(data);
    narvo_info info{};
    info.size = sizeof info;
    narvo_error err{};
    check_status(narvo_read_info(in.data(), in.size(), &info, &err), err);
    return py::make_tuple(info.original_size, info.transposed_size, info.preset, info.extreme != 0,
                          info.container_size);
}

void check(py::handle data) {
    InputView in(data);
    call_unlocked([&](narvo_error* err) { return narvo_check(nullptr, in.data(), in.size(), err); });
}

py::bytes colt1_encode(py::handle data) {
    InputView in(data);
    Buffer out;
    call_unlocked([&](narvo_error* err) { return narvo_colt1_encode(nullptr, in.data(), in.size(), &out.buf, err); });
    return to_bytes(out);
}

py::bytes colt1_decode(py::handle data, int threads) {
    InputView in(data);
    DecompressContext c;
    set_decompression(c.ctx, threads);
    Buffer out;
    call_unlocked([&](narvo_error* err) { return narvo_colt1_decode(c.ctx, in.data(), in.size(), &out.buf, err); });
    return to_bytes(out);
}

} // namespace

[[noreturn]] void raise_narvo_error(const narvo_error& err) { raise_narvo(err); }

void check_setting(int rc, const char* message) {
    if (rc == NARVO_OK) return;
    narvo_error err{};
    err.code = rc;
    std::snprintf(err.message, sizeof err.message, "%s", message);
    raise_narvo(err);
}

void set_compression(narvo_cctx* ctx, int preset, bool extreme, int threads) {
    check_setting(narvo_cctx_set(ctx, NARVO_PARAM_PRESET, preset), "preset must be 0-9");
    check_setting(narvo_cctx_set(ctx, NARVO_PARAM_EXTREME, extreme ? 1 : 0), "extreme must be 0 or 1");
    check_setting(narvo_cctx_set(ctx, NARVO_PARAM_THREADS, threads), "threads must be 0-16384");
}

void set_decompression(narvo_dctx* ctx, int threads) {
    check_setting(narvo_dctx_set(ctx, NARVO_PARAM_THREADS, threads), "threads must be 0-16384");
}

void register_output_file(py::module_& m); // output_file.cpp
void register_append(py::module_& m);      // append.cpp
void register_streams(py::module_& m);     // streams.cpp
void register_member_rows(py::module_& m); // member_rows.cpp
void register_column_read(py::module_& m); // column_read.cpp
void register_settings(py::module_& m);    // settings.cpp

PYBIND11_MODULE(_narvo, m) {
    m.doc() = "The codec calls of libnarvo; use the package narvo instead.";

    py::module_ errors = py::module_::import("narvo._error");
    error_type = py::object(errors.attr("NarvoError")).release().ptr();
    memory_error_type = py::object(errors.attr("NarvoMemoryError")).release().ptr();

    m.attr("VERSION") = narvo_version();
    m.attr("MAX_INPUT") = NARVO_MAX_INPUT;
    m.attr("HEADER_SIZE") = NARVO_HEADER_SIZE;
    // The codes of narvo.h, by their names without NARVO_ERROR_.
    py::dict codes;
    codes["MEMORY"] = static_cast<int>(NARVO_ERROR_MEMORY);
    codes["ARGUMENT"] = static_cast<int>(NARVO_ERROR_ARGUMENT);
    codes["TOO_LARGE"] = static_cast<int>(NARVO_ERROR_TOO_LARGE);
    codes["CSV"] = static_cast<int>(NARVO_ERROR_CSV);
    codes["IS_CONTAINER"] = static_cast<int>(NARVO_ERROR_IS_CONTAINER);
    codes["COMPRESS"] = static_cast<int>(NARVO_ERROR_COMPRESS);
    codes["HEADER"] = static_cast<int>(NARVO_ERROR_HEADER);
    codes["CORRUPT"] = static_cast<int>(NARVO_ERROR_CORRUPT);
    codes["TRANSPOSED"] = static_cast<int>(NARVO_ERROR_TRANSPOSED);
    codes["COLT1"] = static_cast<int>(NARVO_ERROR_COLT1);
    codes["ORIGINAL"] = static_cast<int>(NARVO_ERROR_ORIGINAL);
    codes["ROUNDTRIP"] = static_cast<int>(NARVO_ERROR_ROUNDTRIP);
    codes["BUFFER"] = static_cast<int>(NARVO_ERROR_BUFFER);
    codes["READ"] = static_cast<int>(NARVO_ERROR_READ);
    codes["PROGRAM"] = static_cast<int>(NARVO_ERROR_PROGRAM);
    m.attr("CODES") = codes;
    m.def("code_text", &narvo_code_text, py::arg("code"),
          "code_text(code) -> str: the library's text of a code (narvo_code_text).");

    py::class_<Buffer>(m, "Buffer", py::buffer_protocol(),
                       "A decompressed table held by the library, readable through the buffer protocol.")
        .def_buffer([](Buffer& b) {
            // An empty result has no bytes at all; the view needs an address.
            static unsigned char nothing = 0;
            return py::buffer_info(b.buf.data != nullptr ? b.buf.data : &nothing, 1, py::format_descriptor<unsigned char>::format(), 1,
                                   {static_cast<py::ssize_t>(b.buf.size)}, {1}, true);
        })
        .def("__len__", [](const Buffer& b) { return b.buf.size; })
        .def("find", &Buffer::find, py::arg("byte"), py::arg("start") = 0, py::arg("end") = -1,
             "find(byte, start=0, end=-1) -> int: the first position of byte in [start, end), or -1.");

    m.def("compress", &compress, py::arg("data"), py::arg("preset"), py::arg("extreme"), py::arg("threads"),
          "compress(data, preset, extreme, threads) -> bytes: the container of CSV bytes.");
    m.def("decompress", &decompress, py::arg("data"), py::arg("threads"),
          "decompress(data, threads) -> bytes: the CSV bytes of a whole container or file of members.");
    m.def("read_info", &read_info, py::arg("data"),
          "read_info(data) -> (original_size, transposed_size, preset, extreme, container_size).");
    m.def("check", &check, py::arg("data"),
          "check(data) -> None: raises NarvoError when the CSV does not survive the round trip.");
    m.def("colt1_encode", &colt1_encode, py::arg("data"), "colt1_encode(data) -> bytes: the COLT1 text of CSV bytes.");
    m.def("colt1_decode", &colt1_decode, py::arg("data"), py::arg("threads"),
          "colt1_decode(data, threads) -> bytes: the CSV bytes of a COLT1 text.");
    register_settings(m);
    register_output_file(m);
    register_append(m);
    register_streams(m);
    register_member_rows(m);
    register_column_read(m);
}
