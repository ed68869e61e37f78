// The Python class MultiJoiner.
#pragma once
#include "py/error.hpp"

namespace join {

py::Result<PyTypeObject*> multi_joiner_type() noexcept;

}  // namespace join
