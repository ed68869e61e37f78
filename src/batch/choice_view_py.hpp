// The bytes of a choice on the byte fast path of extraction and in cdist:
// a `bytes` object (or subclass) as it is, a `str` (or subclass) through its
// UTF-8 form when that is pure ASCII. Everything else (None, numbers,
// non-ASCII texts, lists, bytearray) has no byte view and is passed over; an
// error of the UTF-8 conversion (a lone surrogate) is discarded.
//
// The view borrows the object's buffer: valid for as long as the object
// lives, whatever happens to the container it came from.
#pragma once
#include <cstdint>
#include <span>

#include "py/python.hpp"
#include "types/seq.hpp"

namespace process {

inline bool choice_bytes(PyObject* obj, std::span<const uint8_t>& out) noexcept {
    if (PyUnicode_Check(obj)) {
#ifndef PYPY_VERSION
        if (PyUnicode_IS_READY(obj)) {
            if (!PyUnicode_IS_ASCII(obj)) return false;
            out = {static_cast<const uint8_t*>(PyUnicode_DATA(obj)), static_cast<size_t>(PyUnicode_GET_LENGTH(obj))};
            return true;
        }
#endif
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (s == nullptr) {
            PyErr_Clear();
            return false;
        }
        if (!types::is_ascii(s, static_cast<size_t>(n))) return false;
        out = {reinterpret_cast<const uint8_t*>(s), static_cast<size_t>(n)};
        return true;
    }
    if (PyBytes_Check(obj)) {
        out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<size_t>(PyBytes_GET_SIZE(obj))};
        return true;
    }
    return false;
}

}  // namespace process
