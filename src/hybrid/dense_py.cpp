#include "hybrid/dense_py.hpp"

#include <new>

#include "cabi/number_lists_py.hpp"

namespace search::py_convert {

py::Result<dense::Rows> to_rows(PyObject* obj) noexcept {
    try {
        dense::Rows rows;
#ifdef PYPY_VERSION
        // Through the C-API emulation every number would become an emulated
        // object; PyPy reads plain lists of numbers into one array itself.
        SV_TRY(auto packed, cabi::pypy_pack_rows(obj));
        if (packed) {
            const size_t total = packed->rows == 0 ? 0 : packed->ends[packed->rows - 1];
            rows.data.assign(packed->data, packed->data + total);
            rows.offset.reserve(packed->rows + 1);
            for (size_t i = 0; i < packed->rows; ++i) rows.offset.push_back(packed->ends[i]);
            return rows;
        }
#endif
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
