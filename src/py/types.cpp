#include "py/types.hpp"

namespace py {

Result<PyTypeObject*> TypeCell::get() noexcept {
    if (type_ == nullptr) {
        PyObject* t = PyType_FromSpec(spec_);
        if (t == nullptr) return Error::fetch();
        type_ = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    }
    return type_;
}

Status add_object(PyObject* module, const char* name, PyObject* obj) noexcept {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    Ref all_ref;
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Error::fetch();
        PyErr_Clear();
        SV_TRY(all_ref, check(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all_ref.get()) < 0) return Error::fetch();
    } else {
        all_ref = Ref::steal(all);
        if (!PyList_Check(all_ref.get())) {
            return Error::type_error(std::string("'") + Py_TYPE(all_ref.get())->tp_name +
                                     "' object cannot be converted to list");
        }
    }
    SV_TRY(Ref key, check(PyUnicode_FromString(name)));
    if (PyList_Append(all_ref.get(), key.get()) < 0) return Error::fetch();
    if (PyObject_SetAttr(module, key.get(), obj) < 0) return Error::fetch();
    return ok();
}

Status add_function(PyObject* module, PyMethodDef* def) noexcept {
    SV_TRY(Ref module_name, check(PyObject_GetAttrString(module, "__name__")));
    SV_TRY(Ref fn, check(PyCFunction_NewEx(def, module, module_name.get())));
    return add_object(module, def->ml_name, fn.get());
}

}  // namespace py
