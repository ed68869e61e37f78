#include "cabi/number_lists_py.hpp"

#include <iterator>

#ifdef PYPY_VERSION
namespace cabi {
namespace {

// The road's functions, kept for the life of the process (the module is
// never unloaded).
PyObject* unpack_doubles = nullptr;
PyObject* unpack_floats = nullptr;
PyObject* unpack_bools = nullptr;
PyObject* reserved = nullptr;
PyObject* append_doubles = nullptr;
PyObject* pack_rows = nullptr;

py::Result<py::Ref> unpack(PyObject* fn, const void* p, size_t n) noexcept {
    if (n == 0) return py::check(PyList_New(0));
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(const_cast<void*>(p))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    return py::check(PyObject_CallFunctionObjArgs(fn, address.get(), count.get(), nullptr));
}

}  // namespace

py::Status install_number_lists(PyObject* road) noexcept {
    PyObject** slots[] = {&unpack_doubles, &unpack_floats, &unpack_bools, &reserved, &append_doubles, &pack_rows};
    const char* names[] = {"unpack_doubles", "unpack_floats", "unpack_bools", "reserved", "append_doubles", "pack_rows"};
    for (size_t i = 0; i < std::size(slots); ++i) {
        SV_TRY(py::Ref fn, py::check(PyObject_GetAttrString(road, names[i])));
        *slots[i] = fn.release();
    }
    return py::ok();
}

py::Result<py::Ref> pypy_list(const double* p, size_t n) noexcept { return unpack(unpack_doubles, p, n); }
py::Result<py::Ref> pypy_list(const float* p, size_t n) noexcept { return unpack(unpack_floats, p, n); }
py::Result<py::Ref> pypy_bool_list(const uint8_t* p, size_t n) noexcept { return unpack(unpack_bools, p, n); }

py::Result<py::Ref> pypy_reserved(size_t n) noexcept {
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    return py::check(PyObject_CallFunctionObjArgs(reserved, count.get(), nullptr));
}

py::Status pypy_append(PyObject* list, size_t start, const double* p, size_t n) noexcept {
    SV_TRY(py::Ref at, py::check(PyLong_FromSize_t(start)));
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(const_cast<double*>(p))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    SV_TRY(py::Ref done, py::check(PyObject_CallFunctionObjArgs(append_doubles, list, at.get(), address.get(), count.get(), nullptr)));
    return py::ok();
}

py::Result<std::optional<PackedRows>> pypy_pack_rows(PyObject* obj) noexcept {
    SV_TRY(py::Ref packed, py::check(PyObject_CallFunctionObjArgs(pack_rows, obj, nullptr)));
    if (packed.get() == Py_None) return std::optional<PackedRows>();
    PackedRows out;
    PyObject* t = packed.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 6) return py::Error::type_error("pack_rows: not a 6-tuple");
    out.data = static_cast<const float*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(t, 2)));
    out.ends = static_cast<const size_t*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(t, 3)));
    out.rows = PyLong_AsSize_t(PyTuple_GET_ITEM(t, 4));
    if (PyErr_Occurred()) return py::Error::fetch();
    out.keep = std::move(packed);
    return std::optional<PackedRows>(std::move(out));
}

}  // namespace cabi
#endif
