// Large lists of numbers under PyPy, built by PyPy itself.
//
// Through the C-API emulation every float of a result list is an emulated
// object of its own (about 90 bytes, made 2.5-5x slower than on CPython),
// and running out of memory while making one aborts the interpreter instead
// of raising MemoryError. PyPy's own lists store floats unboxed (8 bytes
// each), and cffi turns a native array into such a list in one pass. So
// under PyPy the functions that return many numbers hand their native array
// to python/_sorvane_cffi.py, which unpacks it; a failure there is an
// ordinary MemoryError. Under CPython, whose floats are as cheap to make from
// C as from Python, none of this is compiled.
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/error.hpp"

namespace cabi {

#ifdef PYPY_VERSION
// Takes the unpacking functions of the cffi road; called once at import.
py::Status install_number_lists(PyObject* road) noexcept;

// A new list of the n numbers at p, as Python floats (bools for the bytes,
// each 0 or 1).
py::Result<py::Ref> pypy_list(const double* p, size_t n) noexcept;
py::Result<py::Ref> pypy_list(const float* p, size_t n) noexcept;
py::Result<py::Ref> pypy_bool_list(const uint8_t* p, size_t n) noexcept;

// A list of n zeros, to be overwritten block by block with `pypy_fill`
// (list[start:start + n] = the n numbers at p).
py::Result<py::Ref> pypy_zeros(size_t n) noexcept;
py::Status pypy_fill(PyObject* list, size_t start, const double* p, size_t n) noexcept;
#endif

}  // namespace cabi
