// The Python classes BM25Index, BM25L, BM25Plus and BM25T.
#pragma once
#include "py/error.hpp"

namespace search {

py::Result<PyTypeObject*> bm25_index_type() noexcept;
py::Result<PyTypeObject*> bm25l_type() noexcept;
py::Result<PyTypeObject*> bm25plus_type() noexcept;
py::Result<PyTypeObject*> bm25t_type() noexcept;

}  // namespace search
