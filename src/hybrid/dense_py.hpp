// Dense vectors from Python: the rows of the cosine matrix and of the hybrid
// index, converted with the binding layer's list converters.
#pragma once
#include "bm25/convert_py.hpp"
#include "hybrid/dense.hpp"

namespace search::py_convert {

// A sequence of sequences of numbers, one row each.
py::Result<dense::Rows> to_rows(PyObject* obj) noexcept;

}  // namespace search::py_convert
