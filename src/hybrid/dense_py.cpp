/*
 * Converts a Python sequence of numeric sequences into dense rows, closing one row per item, and
 * reports an allocation failure as a Python MemoryError.
 */
#include "hybrid/dense_py.hpp"

#include <new>

namespace search::py_convert {

py::Result<dense::Rows> to_rows(PyObject* obj) noexcept {
    try {
        dense::Rows rows;
        SV_CHECK(py::for_each_item(obj, [&](PyObject* row) -> py::Status {
            SV_CHECK(py::append_f32(row, rows.data));
            rows.end_row();
            return py::ok();
        }));
        return rows;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

}  // namespace search::py_convert
