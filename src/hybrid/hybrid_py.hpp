// The Python class HybridSearchIndex (module "_sorvane").
#pragma once
#include "py/error.hpp"

namespace search {

py::Result<PyTypeObject*> hybrid_search_index_type() noexcept;

}  // namespace search
