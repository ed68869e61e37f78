/*
 * Under PyPy, hands native number arrays to Python functions of the cffi road, which build the
 * lists. install_number_lists must run first: it looks up five named functions on the road and
 * keeps a new reference to each in the file's pointers. Each other function passes its array's
 * address and count as Python integers, and any failure comes back as an error status.
 */
#include "cabi/number_lists.hpp"

#ifdef PYPY_VERSION
namespace cabi {
namespace {

// The road's functions, kept for the life of the process (the module is
// never unloaded).
PyObject* unpack_doubles = nullptr;
PyObject* unpack_floats = nullptr;
PyObject* unpack_bools = nullptr;
PyObject* zeros = nullptr;
PyObject* fill = nullptr;

py::Result<py::Ref> unpack(PyObject* fn, const void* p, size_t n) noexcept {
    // An empty array never reaches the road, so its pointer is never passed.
    if (n == 0) return py::check(PyList_New(0));
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(const_cast<void*>(p))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    return py::check(PyObject_CallFunctionObjArgs(fn, address.get(), count.get(), nullptr));
}

}  // namespace

py::Status install_number_lists(PyObject* road) noexcept {
    // Slots and names pair by index; if a lookup fails partway, the slots already filled keep
    // their references.
    PyObject** slots[] = {&unpack_doubles, &unpack_floats, &unpack_bools, &zeros, &fill};
    const char* names[] = {"unpack_doubles", "unpack_floats", "unpack_bools", "zeros", "fill"};
    for (size_t i = 0; i < 5; ++i) {
        SV_TRY(py::Ref fn, py::check(PyObject_GetAttrString(road, names[i])));
        *slots[i] = fn.release();
    }
    return py::ok();
}

py::Result<py::Ref> pypy_list(const double* p, size_t n) noexcept { return unpack(unpack_doubles, p, n); }
py::Result<py::Ref> pypy_list(const float* p, size_t n) noexcept { return unpack(unpack_floats, p, n); }
py::Result<py::Ref> pypy_bool_list(const uint8_t* p, size_t n) noexcept { return unpack(unpack_bools, p, n); }

py::Result<py::Ref> pypy_zeros(size_t n) noexcept {
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    return py::check(PyObject_CallFunctionObjArgs(zeros, count.get(), nullptr));
}

py::Status pypy_fill(PyObject* list, size_t start, const double* p, size_t n) noexcept {
    SV_TRY(py::Ref at, py::check(PyLong_FromSize_t(start)));
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(const_cast<double*>(p))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    // The road's return value is not used; holding it in `done` only releases it.
    SV_TRY(py::Ref done, py::check(PyObject_CallFunctionObjArgs(fill, list, at.get(), address.get(), count.get(), nullptr)));
    return py::ok();
}

}  // namespace cabi
#endif
