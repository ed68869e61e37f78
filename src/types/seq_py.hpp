// Python objects converted into `Seq` (types/seq.hpp): the extraction of one
// input, the missing-value test, the byte view of the positional fast path
// and the processor call.
#pragma once
#include <cstdint>
#include <span>

#include "py/error.hpp"
#include "types/seq.hpp"

namespace types {

// Converts one input. A `Bytes` result borrows the object's buffer: the
// object must stay referenced for as long as the Seq is used.
py::Result<Seq> extract_single_slow(PyObject* obj) noexcept;
inline py::Result<Seq> extract_single(PyObject* obj) noexcept {
    // Short texts and byte strings are what scorers see in tight loops: keep
    // their road free of calls.
#ifndef PYPY_VERSION
    if (PyUnicode_CheckExact(obj) && PyUnicode_IS_READY(obj) && PyUnicode_IS_ASCII(obj))
        return Seq::borrow_bytes(static_cast<const uint8_t*>(PyUnicode_DATA(obj)),
                                 static_cast<size_t>(PyUnicode_GET_LENGTH(obj)));
#endif
    if (PyBytes_CheckExact(obj))
        return Seq::borrow_bytes(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)),
                                 static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return extract_single_slow(obj);
}

// The bytes of an exact `bytes` object or of an exact pure-ASCII `str` that
// is not the missing marker "<NA>"; false for anything else (which then
// takes the general road).
inline bool plain_byte_view(PyObject* obj, std::span<const uint8_t>& out) noexcept {
    if (PyUnicode_CheckExact(obj)) {
#ifndef PYPY_VERSION
        if (!PyUnicode_IS_READY(obj) || !PyUnicode_IS_ASCII(obj)) return false;
        const auto* data = static_cast<const uint8_t*>(PyUnicode_DATA(obj));
        const auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
#else
        // On PyPy every call into the C API is costly: one call gives both
        // the bytes and, through them, the ASCII test.
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
        if (utf8 == nullptr) {
            PyErr_Clear();  // the general road meets the same error and raises it
            return false;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(utf8);
        const auto n = static_cast<size_t>(len);
        if (!is_ascii(utf8, n)) return false;
#endif
        if (n == 4 && data[0] == '<' && data[1] == 'N' && data[2] == 'A' && data[3] == '>') return false;
        out = {data, n};
        return true;
    }
    if (PyBytes_CheckExact(obj)) {
        out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<size_t>(PyBytes_GET_SIZE(obj))};
        return true;
    }
    return false;
}

// True when obj stands for a missing value: None, anything whose float value
// is NaN, or anything without a float value whose text is "<NA>".
bool is_none_slow(PyObject* obj) noexcept;
inline bool is_none(PyObject* obj) noexcept {
    if (obj == Py_None) return true;
    // A text is missing only when it is the four characters "<NA>".
    if (PyUnicode_CheckExact(obj) && PyUnicode_GET_LENGTH(obj) != 4) return false;
    return is_none_slow(obj);
}

struct ProcessedArgs {
    py::Ref s1, s2;
};
// Applies the optional processor (nullptr or None: none) to both inputs,
// s1 first; s2 is not processed when the call on s1 fails.
py::Result<ProcessedArgs> get_processed_args(PyObject* s1, PyObject* s2, PyObject* processor) noexcept;

}  // namespace types
