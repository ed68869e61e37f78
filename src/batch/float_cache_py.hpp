// Shared float objects for the batch functions' large results (CPython).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "py/error.hpp"
#include "py/python.hpp"

namespace process {

#ifndef PYPY_VERSION
// Float objects for large results. A matrix or a long extraction holds few
// distinct scores (a ratio is one of a few fractions of the pair's lengths),
// and handing out one object per distinct value again costs a reference
// count instead of an allocation per score, and the result is as quick to
// drop; floats are immutable, so sharing them is invisible.
class FloatCache {
public:
    FloatCache() = default;
    FloatCache(const FloatCache&) = delete;
    FloatCache& operator=(const FloatCache&) = delete;
    ~FloatCache() {
        for (PyObject* o : objs_) Py_XDECREF(o);
    }
    // A new reference to a float of value v.
    py::Result<PyObject*> get(double v) noexcept {
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        // Runs of one score (a row of zeros, an unusable item) skip the hash.
        if (bits == last_bits_ && last_ != nullptr) {
            Py_INCREF(last_);
            return last_;
        }
        const size_t slot = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
        PyObject*& o = objs_[slot];
        if (o == nullptr || keys_[slot] != bits) {
            PyObject* f = PyFloat_FromDouble(v);
            if (f == nullptr) return py::Error::fetch();
            if (o == last_) last_ = nullptr;
            Py_XDECREF(o);
            o = f;
            keys_[slot] = bits;
        }
        Py_INCREF(o);
        last_ = o;
        last_bits_ = bits;
        return o;
    }

private:
    PyObject* last_ = nullptr;  // borrowed from objs_
    uint64_t last_bits_ = 0;
    static constexpr unsigned kBits = 12;
    uint64_t keys_[size_t{1} << kBits] = {};
    PyObject* objs_[size_t{1} << kBits] = {};
};
#endif

}  // namespace process
