#include "types/seq_py.hpp"

#include "py/args.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace types {
namespace {

using py::Error;
using py::Ref;
using py::Result;

// Decodes UTF-8 that the interpreter produced (so it is well formed).
std::vector<uint32_t> decode_utf8(const unsigned char* p, size_t n) {
    std::vector<uint32_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        if (c < 0x80) {
            i += 1;
        } else if (c < 0xE0) {
            c = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            i += 2;
        } else if (c < 0xF0) {
            c = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            i += 3;
        } else {
            c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            i += 4;
        }
        out.push_back(c);
    }
    return out;
}

Result<Seq> from_str(PyObject* obj) {
#ifndef PYPY_VERSION
    // CPython keeps the code points of a ready string in a fixed-width array
    // and flags pure ASCII; reading them directly avoids building the UTF-8
    // form of every non-ASCII input.
    if (PyUnicode_IS_READY(obj)) {
        if (PyUnicode_IS_ASCII(obj)) {
            return Seq::borrow_bytes(static_cast<const uint8_t*>(PyUnicode_DATA(obj)),
                                     static_cast<size_t>(PyUnicode_GET_LENGTH(obj)));
        }
        const Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
        const int kind = PyUnicode_KIND(obj);
        const void* data = PyUnicode_DATA(obj);
        std::vector<uint32_t> v(static_cast<size_t>(n));
        bool surrogate = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const uint32_t c = PyUnicode_READ(kind, data, i);
            surrogate |= (c - 0xD800u) < 0x800u;
            v[static_cast<size_t>(i)] = c;
        }
        if (surrogate) {
            // Let the interpreter report the encoding error of a lone surrogate.
            Py_ssize_t len = 0;
            if (PyUnicode_AsUTF8AndSize(obj, &len) == nullptr) return Error::fetch();
        }
        return Seq::own_chars(std::move(v));
    }
#endif
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (utf8 == nullptr) return Error::fetch();
    const size_t n = static_cast<size_t>(len);
    if (is_ascii(utf8, n)) return Seq::borrow_bytes(reinterpret_cast<const uint8_t*>(utf8), n);
    return Seq::own_chars(decode_utf8(reinterpret_cast<const unsigned char*>(utf8), n));
}

// The key of one str item: its code point when it is one character, else
// its hash. Its UTF-8 form must exist (a lone surrogate is an error).
Result<uint64_t> str_item_key(PyObject* item) {
#ifndef PYPY_VERSION
    if (PyUnicode_IS_READY(item) && PyUnicode_IS_ASCII(item)) {
        if (PyUnicode_GET_LENGTH(item) == 1) return uint64_t{PyUnicode_READ_CHAR(item, 0)};
    } else
#endif
    {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &len);
        if (utf8 == nullptr) return Error::fetch();
        if (len > 0 && len <= 4) {
            auto cps = decode_utf8(reinterpret_cast<const unsigned char*>(utf8), static_cast<size_t>(len));
            if (cps.size() == 1) return uint64_t{cps[0]};
        }
    }
    const Py_hash_t h = PyObject_Hash(item);
    if (h == -1 && PyErr_Occurred()) return Error::fetch();
    return static_cast<uint64_t>(h);
}

// Key of an int: its value from 0 to 2^64 - 1, else its hash. Ordinary ints
// take no exception on the way.
Result<uint64_t> int_item_key(PyObject* item) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (v == -1 && overflow == 0 && PyErr_Occurred()) return Error::fetch();
    if (overflow == 0 && v >= 0) return static_cast<uint64_t>(v);
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(item);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<uint64_t>(u);
        PyErr_Clear();
    }
    const Py_hash_t h = PyObject_Hash(item);
    if (h == -1 && PyErr_Occurred()) return Error::fetch();
    return static_cast<uint64_t>(h);
}

Result<uint64_t> item_key(PyObject* item) {
    if (PyUnicode_Check(item)) return str_item_key(item);
    if (PyLong_Check(item)) return int_item_key(item);
    if (!PyFloat_CheckExact(item) && PyIndex_Check(item)) {
        PyObject* index = PyNumber_Index(item);
        if (index != nullptr) {
            Ref idx = Ref::steal(index);
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
            if (overflow == 0 && v >= 0) return static_cast<uint64_t>(v);
            if (overflow > 0) {
                const unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
                if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                    return static_cast<uint64_t>(u);
            }
        }
        PyErr_Clear();
    }
    const Py_hash_t h = PyObject_Hash(item);
    if (h == -1 && PyErr_Occurred()) return Error::fetch();
    return static_cast<uint64_t>(h);
}

Result<Seq> from_iterable(PyObject* obj) {
    std::vector<uint64_t> keys;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // A processor or __index__ may mutate a list while it is read, so the
        // size is read anew on every step and each item is held meanwhile.
        const bool is_list = PyList_CheckExact(obj);
        auto size = [&] { return is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj); };
        keys.reserve(static_cast<size_t>(size()));
        for (Py_ssize_t i = 0; i < size(); ++i) {
            Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
            SV_TRY(uint64_t key, item_key(item.get()));
            keys.push_back(key);
        }
        return Seq::own_hashes(std::move(keys));
    }
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) {
        PyErr_Clear();
        return Error::type_error("expected str, bytes, or sequence");
    }
    Ref iter = Ref::steal(it);
    const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
    if (hint < 0) PyErr_Clear();
    else keys.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, 4096)));  // a hint may lie
    while (PyObject* next = PyIter_Next(iter.get())) {
        Ref item = Ref::steal(next);
        SV_TRY(uint64_t key, item_key(item.get()));
        keys.push_back(key);
    }
    if (PyErr_Occurred()) return Error::fetch();
    return Seq::own_hashes(std::move(keys));
}

}  // namespace

Result<Seq> extract_single_slow(PyObject* obj) noexcept {
    try {
        if (PyUnicode_Check(obj)) return from_str(obj);
        if (PyBytes_Check(obj)) {
            return Seq::borrow_bytes(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)),
                                     static_cast<size_t>(PyBytes_GET_SIZE(obj)));
        }
        return from_iterable(obj);
    } catch (const std::bad_alloc&) {
        return Error::memory_error();
    }
}

bool is_none_slow(PyObject* obj) noexcept {
    if (obj == Py_None) return true;
    if (PyFloat_CheckExact(obj)) return std::isnan(PyFloat_AS_DOUBLE(obj));
    // Exact ints, bytes, lists and tuples have no NaN float value and a text
    // that can never be "<NA>": answer without raising anything.
    if (PyLong_CheckExact(obj) || PyBytes_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj))
        return false;
    if (PyUnicode_CheckExact(obj)) {
        // Length first: asking for the UTF-8 form of every non-ASCII input
        // would build and cache it.
        if (PyUnicode_GET_LENGTH(obj) != 4) return false;
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (s == nullptr) {
            PyErr_Clear();
            return false;
        }
        return n == 4 && std::memcmp(s, "<NA>", 4) == 0;
    }
    const double v = py::float_value(obj);
    if (v != -1.0) return std::isnan(v);
    if (!PyErr_Occurred()) return false;
    PyErr_Clear();
    PyObject* text = PyObject_Str(obj);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref t = Ref::steal(text);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(t.get(), &n);
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    return n == 4 && std::memcmp(s, "<NA>", 4) == 0;
}

Result<ProcessedArgs> get_processed_args(PyObject* s1, PyObject* s2, PyObject* processor) noexcept {
    if (processor == nullptr || processor == Py_None) return ProcessedArgs{Ref::borrow(s1), Ref::borrow(s2)};
    SV_TRY(Ref p1, py::call_one(processor, s1));
    SV_TRY(Ref p2, py::call_one(processor, s2));
    return ProcessedArgs{std::move(p1), std::move(p2)};
}

}  // namespace types
