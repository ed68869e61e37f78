/*
 * Binds the positional and keyword arguments of a fastcall entry to a Param table, and converts
 * argument objects to native values, reporting every failure as a returned Error instead of a C++
 * exception. bind_args places values by position, then by keyword name, then checks that required
 * parameters were filled. The converters mark the interpreter's own conversion failures with
 * Error::fetch_conversion, and wrap_arg_error uses that mark to put the argument's name in front
 * of such an error while leaving the caller's own exceptions as raised. Each function is noexcept,
 * and a failed allocation becomes a MemoryError.
 */
#include "py/args.hpp"

#include <cmath>
#include <cstring>

namespace py {
namespace {

// Adds an "s" for every count but one: plural(1, "argument") is "1 argument", plural(3,
// "argument") is "3 arguments".
std::string plural(size_t n, const char* word) {
    std::string s = std::to_string(n) + " " + word;
    if (n != 1) s += "s";
    return s;
}

}  // namespace

Status bind_args(const char* fname, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) noexcept {
    try {
        // maxpos counts the positional-or-keyword parameters, and minpos ends at the last required
        // one. For {s1}, {s2, optional}, {processor, kw_only} these are 2 and 1, so three
        // positionals read "takes at most 2 positional arguments (3 given)".
        size_t maxpos = 0, minpos = 0;
        bool has_kw_only = false;
        for (const Param& p : params) {
            if (p.kind == kw_only) {
                has_kw_only = true;
                continue;
            }
            ++maxpos;
            if (!p.optional) minpos = maxpos;
        }
        const size_t n = static_cast<size_t>(nargs);
        if (n > maxpos) {
            std::string msg = std::string(fname) + "()";
            if (maxpos == 0) {
                msg += " takes no positional arguments";
            } else {
                msg += minpos < maxpos ? " takes at most " : " takes exactly ";
                msg += plural(maxpos, has_kw_only ? "positional argument" : "argument");
                msg += " (" + std::to_string(n) + " given)";
            }
            return Error::type_error(msg);
        }
        // Positional-or-keyword parameters come first in the table, so position i fills slot i.
        // Every other slot starts null, which lets the later loops tell an absent argument from a
        // given one.
        for (size_t i = 0; i < params.size(); ++i) out[i] = i < n ? args[i] : nullptr;

        // The keyword values follow the positional ones in args, in the order of kwnames, hence
        // args[nargs + k] below.
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t klen = 0;
            const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
            if (kname == nullptr) return Error::fetch();
            size_t j = 0;
            for (; j < params.size(); ++j) {
                // The lengths are compared before the bytes, so a key that only starts with a
                // parameter's name never matches it.
                if (std::strlen(params[j].name) == static_cast<size_t>(klen) &&
                    std::memcmp(params[j].name, kname, static_cast<size_t>(klen)) == 0)
                    break;
            }
            if (j == params.size()) {
                std::string msg = "'";
                msg.append(kname, static_cast<size_t>(klen));
                msg.append("' is an invalid keyword argument for ").append(fname).append("()");
                return Error::type_error(msg);
            }
            // Slot j is already filled by position when j < n. A keyword-only slot always has j >=
            // maxpos >= n, so it never fails here.
            if (j < n) {
                return Error::type_error(std::string("argument for ") + fname + "() given by name ('" +
                                         params[j].name + "') and position (" + std::to_string(j + 1) + ")");
            }
            out[j] = args[nargs + k];
        }
        // This runs after every keyword is bound, so a required positional parameter passed by
        // name counts as given.
        for (size_t i = 0; i < params.size(); ++i) {
            if (out[i] != nullptr) continue;
            const Param& p = params[i];
            if (p.kind == positional_or_keyword && !p.optional) {
                return Error::type_error(std::string(fname) + "() missing required argument '" + p.name +
                                         "' (pos " + std::to_string(i + 1) + ")");
            }
            if (p.kind == kw_only && p.required_kw) {
                return Error::type_error(std::string(fname) + "() missing required keyword-only argument '" +
                                         p.name + "'");
            }
        }
        return ok();
    } catch (const std::bad_alloc&) {
        return Error::memory_error();
    }
}

// The integer converters read an int's value with no code of the caller's
// running: its failure is the interpreter's own. An object's __index__ is the
// caller's code, and what it raises is the caller's exception.
Result<uint64_t> to_u64(PyObject* obj) noexcept {
    // PyLong_AsUnsignedLongLong returns -1 both as a failure and as a value, so PyErr_Occurred
    // decides which. A negative int fails with the interpreter's OverflowError, which
    // fetch_conversion marks for renaming by wrap_arg_error.
    if (PyLong_Check(obj)) {
        unsigned long long v = PyLong_AsUnsignedLongLong(obj);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error::fetch_conversion();
        return static_cast<uint64_t>(v);
    }
    // The index result is held in a Ref, so the int stays alive while its value is read.
    SV_TRY(Ref index, number_index(obj));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error::fetch_conversion();
    return static_cast<uint64_t>(v);
}

Result<int64_t> to_i64(PyObject* obj) noexcept {
    // The index Ref is declared outside the branch so that obj, pointed at its int, stays valid
    // until the read.
    Ref index;
    if (!PyLong_Check(obj)) {
        SV_TRY(index, number_index(obj));
        obj = index.get();
    }
    // PyLong_AsLong for the interpreter's own overflow message.
    static_assert(sizeof(long) == sizeof(int64_t));
    // The static_assert lets this build only where long is 64 bits wide.
    const long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) return Error::fetch_conversion();
    return static_cast<int64_t>(v);
}

double float_value(PyObject* obj) noexcept {
    double v = PyFloat_AsDouble(obj);
#ifdef PYPY_VERSION
    if (v == -1.0 && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_TypeError) && PyIndex_Check(obj)) {
        PyErr_Clear();
        PyObject* index = PyNumber_Index(obj);
        // If the index call fails, its error stays set, and -1.0 is returned as the contract above
        // requires.
        if (index == nullptr) return -1.0;
        v = PyLong_AsDouble(index);
        Py_DECREF(index);
    }
#endif
    return v;
}

Result<double> to_f64(PyObject* obj) noexcept {
    // An exact float is read directly and cannot fail.
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    if (PyLong_CheckExact(obj) || PyBool_Check(obj)) {
        // What the float conversion does with an int, without running a
        // __float__ of the caller's (a subclass of int may have one).
        const double v = PyLong_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) return Error::fetch_conversion();
        return v;
    }
    double v = float_value(obj);
    // A plain fetch, not fetch_conversion: this failure may come from the caller's __float__ or
    // __index__, so an OverflowError here is never renamed.
    if (v == -1.0 && PyErr_Occurred()) return Error::fetch();
    return v;
}

Result<bool> to_bool(PyObject* obj) noexcept {
    // Identity with the two singletons: an int such as 1 or 0 falls through and gets a TypeError.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    const char* tname = Py_TYPE(obj)->tp_name;
    if (std::strcmp(tname, "numpy.bool_") == 0 || std::strcmp(tname, "numpy.bool") == 0) {
        int t = PyObject_IsTrue(obj);
        if (t < 0) return Error::fetch();
        return t != 0;
    }
    return cannot_convert(obj, "bool");
}

Result<std::string> to_utf8(PyObject* obj) noexcept {
    if (!PyUnicode_Check(obj)) return cannot_convert(obj, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    // This conversion can fail for a str that has no UTF-8 form, such as one holding lone
    // surrogates; the interpreter's error is returned.
    if (s == nullptr) return Error::fetch();
    try {
        return std::string(s, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return Error::memory_error();
    }
}

Status check_tuple(PyObject* obj, size_t n) noexcept {
    if (!PyTuple_Check(obj)) return cannot_convert(obj, "tuple");
    const auto got = static_cast<size_t>(PyTuple_GET_SIZE(obj));
    if (got != n) {
        // Building the message can throw, and from_native turns what it throws into an Error.
        try {
            return Error::value_error("expected tuple of length " + std::to_string(n) +
                                      ", but got tuple of length " + std::to_string(got));
        } catch (...) {
            return Error::from_native();
        }
    }
    return ok();
}

Error wrap_arg_error(const char* name, Error e) noexcept {
    // A value that does not fit (a negative or too large count) is named as
    // a value of the wrong type is, keeping its type. An OverflowError the
    // caller's own code raised (an __index__ or __float__ of its own, a
    // subclass or not) is its own exception and is left as it was raised,
    // so that the caller's `except` still catches that very object.
    PyObject* type = e.matches(PyExc_TypeError)                              ? PyExc_TypeError
                     : e.from_conversion() && e.matches(PyExc_OverflowError) ? PyExc_OverflowError
                                                                             : nullptr;
    // Any other error, including an OverflowError the caller's code raised, is returned as it
    // came.
    if (type == nullptr) return e;
    try {
        return Error::make(type, std::string("argument '") + name + "': " + e.message());
    } catch (const std::bad_alloc&) {
        return Error::memory_error();
    }
}

const char* short_type_name(PyObject* obj) noexcept {
    const char* tname = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(tname, '.');
    // "numpy.ndarray" gives "ndarray"; a name without a dot, such as "int", is returned whole.
    return dot ? dot + 1 : tname;
}

Error cannot_convert(PyObject* obj, const char* target) noexcept {
    try {
        return Error::type_error(std::string("'") + short_type_name(obj) + "' object cannot be converted to " + target);
    } catch (...) {
        return Error::from_native();
    }
}

Result<uint64_t> count_arg(const char* name, PyObject* obj, uint64_t dflt) noexcept {
    // Only a null argument takes the default. None goes on to the converter and fails with a
    // TypeError that carries the argument's name.
    if (obj == nullptr) return dflt;
    return arg(name, to_u64(obj));
}

Result<double> float_arg(const char* name, PyObject* obj, double dflt) noexcept {
    if (obj == nullptr) return dflt;
    return arg(name, to_f64(obj));
}

}  // namespace py
