// A result list made item by item on the calling thread.
//
// Under PyPy a list made by PyList_New holds its items through the C API: by
// reference counts, which drop only once the collector has freed the list.
// The items of a dropped result (rows, and what they hold) then outlived the
// collection that freed the list by one more, and as the collector times each
// collection by what survived the last, a loop of such calls kept many
// results alive at once. So under PyPy the list is PyPy's own (made by calling
// the list type, filled with PyList_Append): it holds its items as PyPy holds
// them, and one collection frees them with it. A tuple made through the C API
// still holds its items by reference counts.
#pragma once
#include <cstddef>
#include <utility>

#include "py/error.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace py {

class ResultList {
public:
    static Result<ResultList> make([[maybe_unused]] size_t n) noexcept {
        ResultList r;
#ifdef PYPY_VERSION
        SV_TRY(r.list_, check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyList_Type))));
#else
        SV_TRY(r.list_, check(PyList_New(static_cast<Py_ssize_t>(n))));
#endif
        return r;
    }

    // Puts the next item (at most n in all).
    Status push(Ref item) noexcept {
#ifdef PYPY_VERSION
        if (PyList_Append(list_.get(), item.get()) < 0) return Error::fetch();
#else
        PyList_SET_ITEM(list_.get(), filled_++, item.release());
#endif
        return ok();
    }

    // The list, whole: all n items must have been put.
    Ref take() noexcept { return std::move(list_); }

private:
    ResultList() = default;
    Ref list_;
#ifndef PYPY_VERSION
    Py_ssize_t filled_ = 0;
#endif
};

}  // namespace py
