// Conversions of the search classes' arguments: lists are any sequence but a
// str, read by iteration; numbers of dense vectors are read as 64-bit floats
// and narrowed to the nearest 32-bit float.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "py/error.hpp"
#include "search/corpus.hpp"
#include "search/dense.hpp"

namespace search::py_convert {

// Calls item(borrowed object) for each item of a sequence that is not a str;
// item returns a py::Status. A str is refused with "Can't extract `str` to
// `Vec`", any other non-sequence with "'{type}' object cannot be converted
// to 'Sequence'" (TypeErrors, to be wrapped with the argument's name).
template <class F>
py::Status for_each_item(PyObject* obj, F&& item) noexcept;

py::Status refuse_non_sequence(PyObject* obj) noexcept;

// A sequence of numbers as 32-bit floats, appended to `out`.
py::Status append_f32(PyObject* obj, std::vector<float>& out) noexcept;
py::Result<std::vector<float>> to_f32_vec(PyObject* obj) noexcept;
// A sequence of sequences of numbers, one row each.
py::Result<dense::Rows> to_rows(PyObject* obj) noexcept;
py::Result<std::vector<std::string>> to_str_vec(PyObject* obj) noexcept;
// UTF-8 views of a sequence of str; `keep` holds the items for as long as
// the views are used.
py::Result<std::vector<std::string_view>> to_str_views(PyObject* obj, std::vector<py::Ref>& keep) noexcept;
// A str as a UTF-8 view, valid while the object lives.
py::Result<std::string_view> to_utf8_view(PyObject* obj) noexcept;
// A sequence of str copied into one corpus arena.
py::Result<CorpusPtr> to_corpus(PyObject* obj) noexcept;
// A sequence of bools (NumPy boolean scalars too), one byte each.
py::Result<std::vector<uint8_t>> to_mask(PyObject* obj) noexcept;

template <class F>
py::Status for_each_item(PyObject* obj, F&& item) noexcept {
    SV_CHECK(refuse_non_sequence(obj));
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Direct indexing; the size is read anew each step, since a callback
        // (a number's __float__) could shrink a list meanwhile.
        const bool is_list = PyList_CheckExact(obj);
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj)); ++i) {
            py::Ref it = py::Ref::borrow(is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
            SV_CHECK(item(it.get()));
        }
        return py::ok();
    }
    SV_TRY(py::Ref iter, py::check(PyObject_GetIter(obj)));
    for (;;) {
        PyObject* next = PyIter_Next(iter.get());
        if (next == nullptr) {
            if (PyErr_Occurred()) return py::Error::fetch();
            return py::ok();
        }
        py::Ref it = py::Ref::steal(next);
        SV_CHECK(item(it.get()));
    }
}

}  // namespace search::py_convert
