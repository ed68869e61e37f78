// Instances of classes whose state is one native value.
//
// `Instance<T>` is the object layout: the object header, the borrow flag and
// the value, built in place after the interpreter allocates the memory and
// destroyed before it frees it. The type's Py_tp_dealloc is
// `Instance<T>::dealloc`; instances of heap types hold a reference to their
// type (taken by tp_alloc on both interpreters), which dealloc gives back.
//
// `bind_new_args` binds the (args tuple, kwargs dict) of a tp_new or tp_init
// slot through the same parameter tables and error texts as the fast-call
// entries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/args.hpp"
#include "py/borrow.hpp"

namespace py {

#ifdef PYPY_VERSION
// Below this the report would cost more than the memory it reports.
inline constexpr size_t kReportedBytes = 4096;
#endif

template <class T>
struct Instance {
    static_assert(std::is_nothrow_move_constructible_v<T>);

    PyObject ob_base;
    BorrowFlag borrow;
    T value;

    static Instance* of(PyObject* o) noexcept { return reinterpret_cast<Instance*>(o); }

    // A new instance of `type` that owns `value`.
    static Result<Ref> create(PyTypeObject* type, T value) noexcept {
        PyObject* o = type->tp_alloc(type, 0);
        if (o == nullptr) return Error::fetch();
        Instance* self = of(o);
        new (&self->borrow) BorrowFlag();
        new (&self->value) T(std::move(value));
#ifdef PYPY_VERSION
        // PyPy's collector sees the object alone, a few dozen bytes however
        // much native memory the value owns, and lets dropped instances pile
        // up. A value that names its memory (`owned_bytes`, found by argument
        // lookup) has it reported through PyTraceMalloc_Track, which under
        // PyPy is the collector's memory-pressure hook: collections then come
        // as often as that memory asks.
        if constexpr (requires(const T& v) { owned_bytes(v); }) {
            if (const size_t bytes = owned_bytes(self->value); bytes >= kReportedBytes)
                (void)PyTraceMalloc_Track(0, reinterpret_cast<uintptr_t>(o), bytes);
        }
#endif
        return Ref::steal(o);
    }

    static void dealloc(PyObject* o) noexcept {
        Instance* self = of(o);
        self->value.~T();
        self->borrow.~BorrowFlag();
        PyTypeObject* type = Py_TYPE(o);
        type->tp_free(o);
        Py_DECREF(type);
    }
};

// The interpreter's message for a deleted attribute of a native class.
inline Error cannot_delete_attribute() noexcept {
    return Error::make(PyExc_AttributeError, "can't delete attribute");
}

template <size_t N>
Status bind_new_args(const Signature& sig, PyObject* args, PyObject* kwargs, Args<N>& out) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    try {
        // The fast-call layout: positional values, then keyword values in the
        // order of their names. The dict is the call's own and outlives the
        // borrowed values taken from it.
        std::vector<PyObject*> flat(static_cast<size_t>(nargs + nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
        Ref names;
        if (nkw > 0) {
            SV_TRY(names, check(PyTuple_New(nkw)));
            Py_ssize_t pos = 0, k = 0;
            PyObject *key = nullptr, *value = nullptr;
            while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
                Py_INCREF(key);
                PyTuple_SET_ITEM(names.get(), k, key);
                flat[static_cast<size_t>(nargs + k)] = value;
                ++k;
            }
        }
        return bind_args(sig.fname, sig.params, flat.data(), nargs, names.get(), out.v);
    } catch (const std::bad_alloc&) {
        return Error::memory_error();
    }
}

}  // namespace py
