// Conversions of list arguments: a list is any sequence but a str, read by
// iteration while each item is held by a reference of our own, so caller code
// run by a conversion (a number's __float__) cannot make us read a freed item.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "py/error.hpp"
#include "py/interrupt.hpp"
#include "py/ref.hpp"

namespace py {

// A str is refused with "Can't extract `str` to `Vec`", any other
// non-sequence with "'{type}' object cannot be converted to 'Sequence'"
// (TypeErrors, to be wrapped with the argument's name).
Status refuse_non_sequence(PyObject* obj) noexcept;

// A sequence other than str (refused as above) as a new tuple holding a
// reference to every item: a snapshot that caller code run by the items'
// conversions cannot change.
Result<Ref> sequence_tuple(PyObject* obj) noexcept;

// The items an iterable yields, as a new tuple; never sized by what the
// object reports as its length.
Result<Ref> items_tuple(PyObject* obj) noexcept;

// Calls item(borrowed object) for each item of a sequence that is not a str;
// item returns a py::Status. `once`: the items are read for this call only
// (texts copied into an index), which lets PyPy skip converting the list.
template <class F>
Status for_each_item(PyObject* obj, F&& item, bool once = false) noexcept;

// A sequence of numbers as 32-bit floats (read as 64-bit floats, narrowed to
// the nearest), appended to `out`.
Status append_f32(PyObject* obj, std::vector<float>& out) noexcept;
Result<std::vector<float>> to_f32_vec(PyObject* obj) noexcept;
Result<std::vector<std::string>> to_str_vec(PyObject* obj) noexcept;
// A str as a UTF-8 view, valid while the object lives.
Result<std::string_view> to_utf8_view(PyObject* obj) noexcept;
// UTF-8 views of a sequence of str; `keep` holds the items for as long as
// the views are used.
Result<std::vector<std::string_view>> to_str_views(PyObject* obj, std::vector<Ref>& keep) noexcept;
// A sequence of bools (NumPy boolean scalars too, so a NumPy boolean array
// serves), one byte each.
Result<std::vector<uint8_t>> to_mask(PyObject* obj) noexcept;

template <class F>
Status for_each_item(PyObject* obj, F&& item_of, [[maybe_unused]] bool once) noexcept {
    // The callbacks grow containers: memory running out there is an error of
    // the call like any other, not an exception through this noexcept frame.
    auto item = [&](PyObject* x) noexcept -> Status {
        try {
            return item_of(x);
        } catch (...) {
            return Error::from_native();
        }
    };
    SV_CHECK(refuse_non_sequence(obj));
#ifdef PYPY_VERSION
    // PyPy hands a list's items to C by first converting the whole list, in
    // one step no signal can cut (about a microsecond an item), kept for
    // later calls. A slice is converted on its own, as fast: a large list
    // read once is read a slice at a time, between the checks.
    if (once && PyList_CheckExact(obj) && PyList_GET_SIZE(obj) > 4096) {
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(obj); at += 4096) {
            SV_CHECK(check_signals());
            SV_TRY(Ref part, check(PyList_GetSlice(obj, at, at + 4096)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(part.get()); ++i) {
                Ref it = Ref::borrow(PyList_GET_ITEM(part.get(), i));
                SV_CHECK(item(it.get()));
            }
        }
        return ok();
    }
#endif
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Direct indexing; the size is read anew each step, since a callback
        // (a number's __float__) could shrink a list meanwhile.
        // Signals are looked at every 4,096 items: reading a million texts
        // is a long step of its own.
        const bool is_list = PyList_CheckExact(obj);
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj)); ++i) {
            if ((i & 4095) == 4095) SV_CHECK(check_signals());
            Ref it = Ref::borrow(is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
            SV_CHECK(item(it.get()));
        }
        return ok();
    }
    SV_TRY(Ref iter, check(PyObject_GetIter(obj)));
    for (size_t count = 0;;) {
        PyObject* next = PyIter_Next(iter.get());
        if (next == nullptr) {
            if (PyErr_Occurred()) return Error::fetch();
            return ok();
        }
        Ref it = Ref::steal(next);
        SV_CHECK(item(it.get()));
        if ((++count & 4095) == 0) SV_CHECK(check_signals());
    }
}

}  // namespace py
