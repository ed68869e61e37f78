// The class BKTree of the module.
#pragma once
#include "py/error.hpp"

namespace distance::bktree {

// The class object, created on first use.
py::Result<PyTypeObject*> bktree_type() noexcept;

// Adds the class under the name "BKTree"; a failure is returned.
py::Status register_in(PyObject* module) noexcept;

}  // namespace distance::bktree
