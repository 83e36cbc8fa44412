// _narvo.PRESET_MAX and _narvo.THREADS_MAX: the ranges of the codec's
// settings, presets 0 to PRESET_MAX and threads 0 (one per processor) to
// THREADS_MAX, as the library's contexts take them, so that the package
// checks its arguments against the library's own limits.
#include <pybind11/pybind11.h>

#include "api/module.h"

namespace py = pybind11;

// Adds the settings' ranges to the module `m` (called from its init).
void register_settings(py::module_& m) {
    m.attr("PRESET_MAX") = PACK_PRESET_MAX;
    m.attr("THREADS_MAX") = THREADS_REQUEST_MAX;
}
