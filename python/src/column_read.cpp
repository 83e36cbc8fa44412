// _narvo.read_columns: some columns of one container's table as a CSV of
// their own, decoding only the blocks that hold them
// (container/column_read.h), with the GIL released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "binding.h"
#include "api/module.h"

namespace py = pybind11;

namespace {

// A Buffer of the CSV of `columns` (indices, ascending) of a table of
// `table_columns` columns, or None where the projection does not apply or
// the container does not read as one (the caller then decodes the table
// whole, which raises what is wrong).
py::object read_columns(py::handle container, uint64_t table_columns, const std::vector<uint32_t>& columns,
                        int threads) {
    InputView in(container);
    ByteBuffer csv{};
    int rc;
    {
        py::gil_scoped_release unlocked;
        rc = container_read_columns(static_cast<const unsigned char*>(in.data()), in.size(), table_columns,
                                    columns.data(), columns.size(), threads, &csv);
    }
    if (rc == COLUMNS_NO_MEMORY) {
        narvo_error err{};
        err.code = NARVO_ERROR_MEMORY;
        std::snprintf(err.message, sizeof err.message, "%s", "out of memory");
        raise_narvo_error(err);
    }
    if (rc != COLUMNS_OK) return py::none();
    Buffer b;
    b.buf = narvo_buffer{csv.data, static_cast<size_t>(csv.len)};
    return py::cast(std::move(b));
}

} // namespace

// Adds read_columns to the module `m` (called from its init).
void register_column_read(py::module_& m) {
    m.def("read_columns", &read_columns, py::arg("container"), py::arg("table_columns"), py::arg("columns"),
          py::arg("threads"),
          "read_columns(container, table_columns, columns, threads) -> Buffer | None: a CSV of the columns "
          "(indices, ascending) of one container's table of table_columns columns, or None where only a whole "
          "decode can read it.");
}
