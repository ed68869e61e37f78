// Heap types from specs, function definition records, and adding objects to
// the module with their names recorded in `__all__`.
#pragma once
#include "py/error.hpp"

namespace py {

// A process-wide type object created from its spec on first use and kept
// until the process exits. The spec's dotted name gives the type its
// `__module__` ("sorvane.Editop" -> module "sorvane"). A spec without
// Py_TPFLAGS_BASETYPE gives a type that no class can derive from, on PyPy
// too (which would otherwise accept any extension type as a base).
class TypeCell {
public:
    constexpr explicit TypeCell(PyType_Spec* spec) noexcept : spec_(spec) {}
    // Borrowed reference to the type, created on first use.
    Result<PyTypeObject*> get() noexcept;
    // The type if it exists already (for fast identity checks), else nullptr.
    PyTypeObject* peek() const noexcept { return type_; }

private:
    PyType_Spec* spec_;
    PyTypeObject* type_ = nullptr;
};

// Appends `name` to the module's `__all__` (created on first use) and sets
// the module attribute. Steals nothing.
Status add_object(PyObject* module, const char* name, PyObject* obj) noexcept;
// Creates a built-in function bound to the module and adds it under its name.
Status add_function(PyObject* module, PyMethodDef* def) noexcept;

// The C signature of every function entry (METH_FASTCALL | METH_KEYWORDS).
using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline PyMethodDef fastcall_def(const char* name, FastCall fn, const char* doc) noexcept {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace py
