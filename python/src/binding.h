// What the files of the _narvo binding share.
#ifndef NARVO_PYTHON_BINDING_H
#define NARVO_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <cstddef>

#include "narvo.h"

// Raises narvo.NarvoError (narvo.NarvoMemoryError for NARVO_ERROR_MEMORY)
// with the record's message and code (narvo_module.cpp).
[[noreturn]] void raise_narvo_error(const narvo_error& err);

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

#endif
