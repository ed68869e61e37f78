// A large result list of CPython's, filled in order by the calling thread.
//
// Its pointer array is given huge pages and faulted in on the pool before
// the first item is written (utils/huge_pages.hpp), so the writer does not
// stop at a page fault every 512 items. A call that ends early (an error,
// Ctrl-C) drops the list cut to the items it filled: dropped at its full
// length it would read every empty slot, faulting in memory never written
// (half a second and more for a matrix of tens of millions of cells).
#pragma once
#ifndef PYPY_VERSION
#include <cstddef>
#include <utility>

#include "py/allow_threads.hpp"
#include "py/error.hpp"
#include "py/interrupt.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"
#include "utils/huge_pages.hpp"

namespace py {

class FilledList {
public:
    // The faulting in ends early when `interrupt` stops; the caller's next
    // poll raises.
    static Result<FilledList> make(size_t n, Interrupt& interrupt) noexcept {
        FilledList r;
        SV_TRY(r.list_, check(PyList_New(static_cast<Py_ssize_t>(n))));
        if (const utils::HugeRange range =
                utils::ask_for_huge_pages(reinterpret_cast<PyListObject*>(r.list_.get())->ob_item, n * sizeof(PyObject*));
            range.end != range.begin) {
            AllowThreads released(interrupt);
            utils::fault_in_on_pool(range, &interrupt.stop());
        }
        return r;
    }
    FilledList(FilledList&&) = default;
    FilledList& operator=(FilledList&&) = default;
    ~FilledList() {
        if (list_ && filled_ < static_cast<size_t>(PyList_GET_SIZE(list_.get())))
            Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list_.get()), static_cast<Py_ssize_t>(filled_));
    }

    // Puts the next item, taking over the caller's reference.
    void push(PyObject* item) noexcept {
        PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(filled_), item);
        ++filled_;
    }
    // The list, whole: every item must have been put.
    Ref take() noexcept { return std::move(list_); }

private:
    FilledList() = default;
    Ref list_;
    size_t filled_ = 0;
};

}  // namespace py
#endif
