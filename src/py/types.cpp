#include "py/types.hpp"

#include <new>

namespace py {

#ifdef PYPY_VERSION
// PyPy accepts any extension type as a base class, whatever its flags say,
// and the subclass's instances then misbehave (the native code knows only
// its own layout and compares types exactly). A type created without
// Py_TPFLAGS_BASETYPE is therefore sealed by hand, with the interpreter's
// own refusal: its __init_subclass__ rejects every class statement that
// names it as a base, and its constructor rejects every type but its own,
// for a subclass that skipped the base's __init_subclass__.
namespace {

struct Sealed {
    PyTypeObject* type;
    newfunc make;      // the type's own constructor, or null
    const char* name;  // the full name, as the interpreter's message gives it
};

// Every class of the module is created once, at import: a fixed table.
constexpr size_t kMaxSealed = 32;
Sealed sealed[kMaxSealed];
size_t sealed_count = 0;

const Sealed* sealed_base_of(PyTypeObject* sub) noexcept {
    for (size_t i = 0; i < sealed_count; ++i)
        if (sub != sealed[i].type && PyType_IsSubtype(sub, sealed[i].type)) return &sealed[i];
    return nullptr;
}

PyObject* not_acceptable(const Sealed& base) noexcept {
    PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type", base.name);
    return nullptr;
}

PyObject* refuse_subclass(PyObject*, PyObject* args, PyObject*) noexcept {
    PyObject* cls = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (cls != nullptr && PyType_Check(cls)) {
        if (const Sealed* base = sealed_base_of(reinterpret_cast<PyTypeObject*>(cls))) return not_acceptable(*base);
    }
    PyErr_SetString(PyExc_TypeError, "this type is not an acceptable base type");
    return nullptr;
}

PyMethodDef refuse_subclass_def = {"__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(refuse_subclass)),
                                   METH_VARARGS | METH_KEYWORDS, nullptr};

PyObject* sealed_new(PyTypeObject* sub, PyObject* args, PyObject* kwargs) noexcept {
    for (size_t i = 0; i < sealed_count; ++i)
        if (sealed[i].type == sub) return sealed[i].make(sub, args, kwargs);
    if (const Sealed* base = sealed_base_of(sub)) return not_acceptable(*base);
    PyErr_SetString(PyExc_SystemError, "constructor of an unknown type");
    return nullptr;
}

Result<PyTypeObject*> create_sealed(PyType_Spec* spec) noexcept {
    if (sealed_count == kMaxSealed) return Error::make(PyExc_SystemError, "too many sealed types");
    size_t n = 0;
    while (spec->slots[n].slot != 0) ++n;
    // A copy of the slots with the constructor behind the guard, kept for
    // the life of the type.
    PyType_Slot* slots = new (std::nothrow) PyType_Slot[n + 1];
    if (slots == nullptr) return Error::memory_error();
    newfunc make = nullptr;
    for (size_t i = 0; i <= n; ++i) {
        slots[i] = spec->slots[i];
        if (slots[i].slot == Py_tp_new && slots[i].pfunc != nullptr) {
            make = reinterpret_cast<newfunc>(slots[i].pfunc);
            slots[i].pfunc = reinterpret_cast<void*>(sealed_new);
        }
    }
    PyType_Spec copy = *spec;
    copy.slots = slots;
    PyObject* t = PyType_FromSpec(&copy);
    if (t == nullptr) {
        delete[] slots;
        return Error::fetch();
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(t);
    sealed[sealed_count++] = Sealed{type, make, spec->name};
    SV_TRY(Ref fn, check(PyCFunction_NewEx(&refuse_subclass_def, nullptr, nullptr)));
    SV_TRY(Ref method, check(PyClassMethod_New(fn.get())));
    if (PyObject_SetAttrString(t, "__init_subclass__", method.get()) < 0) return Error::fetch();
    return type;
}

}  // namespace
#endif

Result<PyTypeObject*> TypeCell::get() noexcept {
    if (type_ == nullptr) {
#ifdef PYPY_VERSION
        if (!(spec_->flags & Py_TPFLAGS_BASETYPE)) {
            SV_TRY(type_, create_sealed(spec_));
            return type_;
        }
#endif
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
            try {
                return Error::type_error(std::string("'") + Py_TYPE(all_ref.get())->tp_name +
                                         "' object cannot be converted to list");
            } catch (...) {
                return Error::from_native();
            }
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
