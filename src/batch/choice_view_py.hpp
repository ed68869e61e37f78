// A query or choice on the fast road of extraction and in cdist, read in
// place: a `bytes` object (or subclass) as it is; a `str` (or subclass) as
// the interpreter stores it. CPython keeps a text as one, two or four bytes
// per code point, which is read directly (asking for its UTF-8 form would
// cache a copy on the object for its lifetime); PyPy keeps texts as UTF-8,
// which its C layer hands out without decoding. Everything else (None,
// numbers, lists, bytearray) and a text holding a lone surrogate (it has no
// UTF-8 form, so the single-pair scorers cannot read it either) has no view
// and is passed over; no error is left set.
//
// The view borrows the object's memory: valid for as long as the object
// lives, whatever happens to the container it came from.
#pragma once
#include <cstdint>

#include "batch/text.hpp"
#include "py/python.hpp"
#include "types/seq.hpp"

namespace process {

namespace view_detail {
template <class T>
bool has_surrogate(const T* p, size_t n) noexcept {
    bool any = false;
    for (size_t i = 0; i < n; ++i) any |= (static_cast<uint32_t>(p[i]) & 0xFFFFF800u) == 0xD800u;
    return any;
}
}  // namespace view_detail

inline bool choice_text(PyObject* obj, Text& out) noexcept {
    if (PyUnicode_Check(obj)) {
#ifndef PYPY_VERSION
        if (PyUnicode_READY(obj) < 0) {
            PyErr_Clear();
            return false;
        }
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
        const void* data = PyUnicode_DATA(obj);
        if (PyUnicode_IS_ASCII(obj)) {
            out = {data, n, Form::Ascii};
            return true;
        }
        switch (PyUnicode_KIND(obj)) {
            case PyUnicode_1BYTE_KIND: out = {data, n, Form::Latin1}; return true;
            case PyUnicode_2BYTE_KIND:
                if (view_detail::has_surrogate(static_cast<const uint16_t*>(data), n)) return false;
                out = {data, n, Form::Ucs2};
                return true;
            default:
                if (view_detail::has_surrogate(static_cast<const uint32_t*>(data), n)) return false;
                out = {data, n, Form::Ucs4};
                return true;
        }
#else
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (s == nullptr) {
            PyErr_Clear();
            return false;
        }
        out = {s, static_cast<size_t>(n), types::is_ascii(s, static_cast<size_t>(n)) ? Form::Ascii : Form::Utf8};
        return true;
#endif
    }
    if (PyBytes_Check(obj)) {
        out = {PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)), Form::Raw};
        return true;
    }
    return false;
}

}  // namespace process
