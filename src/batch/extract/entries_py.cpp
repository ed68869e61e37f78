// The result list of the extract functions.
#include <algorithm>
#include <memory>

#include "batch/extract/entries_py.hpp"
#include "batch/float_cache_py.hpp"

namespace process::extract {
namespace {

using py::Ref;
using py::Result;

// Takes over the reference to the score's float.
Result<Ref> entry_tuple(PyObject* obj, Ref score, uint64_t index) noexcept {
    SV_TRY(Ref i, py::check(PyLong_FromUnsignedLongLong(index)));
    SV_TRY(Ref t, py::check(PyTuple_New(3)));
    Py_INCREF(obj);
    PyTuple_SET_ITEM(t.get(), 0, obj);
    PyTuple_SET_ITEM(t.get(), 1, score.release());
    PyTuple_SET_ITEM(t.get(), 2, i.release());
    return t;
}

}  // namespace

Result<Ref> to_result(const std::vector<Entry>& v, uint64_t limit, py::Interrupt& interrupt) noexcept {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, v.size()));
    SV_TRY(Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(n))));
#ifndef PYPY_VERSION
    // Long results share their score objects: a million entries hold a few
    // dozen distinct scores, and a call stopped while making them drops what
    // it made twice as fast.
    std::unique_ptr<FloatCache> floats;
    if (n >= 1024) {
        try {
            floats = std::make_unique<FloatCache>();
        } catch (const std::bad_alloc&) {
            return py::Error::memory_error();
        }
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        if (i % 4096 == 4095) SV_CHECK(interrupt.poll());
        Ref score;
#ifndef PYPY_VERSION
        if (floats) {
            SV_TRY(PyObject * f, floats->get(v[i].score));
            score = Ref::steal(f);
        }
#endif
        if (!score) {
            SV_TRY(score, py::check(PyFloat_FromDouble(v[i].score)));
        }
        SV_TRY(Ref t, entry_tuple(v[i].obj, std::move(score), v[i].index));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return list;
}

}  // namespace process::extract
