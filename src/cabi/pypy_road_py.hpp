// Under PyPy, the per-pair functions of the finished module take the plain C
// entry points (plain.hpp) through cffi for two plain texts; see
// python/_sorvane_cffi.py. Does nothing under CPython, whose C-API call is
// cheaper than a cffi call.
#pragma once
#include "py/error.hpp"

namespace cabi {

py::Status install_pypy_road(PyObject* module) noexcept;

}  // namespace cabi
