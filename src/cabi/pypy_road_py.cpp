/*
 * Under PyPy, imports _sorvane_cffi and calls its install with the module and the address of
 * sorvane_entries; any failing step returns its error at once.
 */
#include "cabi/pypy_road_py.hpp"

#include "cabi/plain.hpp"

namespace cabi {

py::Status install_pypy_road([[maybe_unused]] PyObject* module) noexcept {
#ifdef PYPY_VERSION
    SV_TRY(py::Ref road, py::check(PyImport_ImportModule("_sorvane_cffi")));
    SV_TRY(py::Ref install, py::check(PyObject_GetAttrString(road.get(), "install")));
    // The address is passed to Python as an int.
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(reinterpret_cast<void*>(&sorvane_entries))));
    SV_TRY(py::Ref done, py::check(PyObject_CallFunctionObjArgs(install.get(), module, address.get(), nullptr)));
#endif
    return py::ok();
}

}  // namespace cabi
