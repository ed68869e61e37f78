// Argument binding for METH_FASTCALL | METH_KEYWORDS entries, driven by a
// static parameter table, and the typed converters of argument values.
//
// A function declares its parameters once:
//
//     constexpr py::Param params[] = {{"s1"}, {"s2"},
//         {"processor", py::kw_only}, {"score_cutoff", py::kw_only}};
//     constexpr py::Signature sig{"prefix_distance", params};
//
// and binds them in its entry with `py::Args<4> a; SV_CHECK(sig.bind(...))`.
// Positional-or-keyword parameters come first, keyword-only ones after them.
// The argument-count errors read like the interpreter's own for built-ins.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "py/error.hpp"

namespace py {

enum ParamKind : unsigned char { positional_or_keyword, kw_only };

struct Param {
    const char* name;
    ParamKind kind = positional_or_keyword;
    // Positional-or-keyword parameters are required unless they say
    // otherwise; keyword-only parameters are optional unless they say so.
    bool optional = false;
    bool required_kw = false;
    // The default as the text signature shows it; "None" when unset.
    const char* shown_default = nullptr;
};

// Bound argument values: borrowed references, nullptr for an absent one.
template <size_t N>
struct Args {
    PyObject* v[N] = {};
    PyObject* operator[](size_t i) const noexcept { return v[i]; }
    // nullptr or None both mean "not given" for options defaulting to None.
    bool given(size_t i) const noexcept { return v[i] != nullptr && v[i] != Py_None; }
};

Status bind_args(const char* fname, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) noexcept;

struct Signature {
    const char* fname;
    std::span<const Param> params;

    template <size_t N>
    constexpr Signature(const char* name, const Param (&p)[N]) : fname(name), params(p) {}

    template <size_t N>
    Status bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args<N>& out) const noexcept {
        return bind_args(fname, params, args, nargs, kwnames, out.v);
    }
};

// The head of a function's docstring from which the interpreter reads its
// `__text_signature__`: "name(s1, s2, *, pad=True, processor=None)\n--\n\n".
// Built at compile time from the parameter table, so that the signature can
// never disagree with what the function binds:
//
//     PyMethodDef def = py::fastcall_def("name", fn, py::TextSignature<"name", params>::text.data());
template <size_t N>
struct Literal {
    char s[N]{};
    constexpr Literal(const char (&a)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = a[i];
    }
};

namespace detail {
template <class Put>
constexpr void write_text_signature(const char* fname, std::span<const Param> params, Put&& put) {
    auto puts = [&](const char* t) {
        while (*t) put(*t++);
    };
    puts(fname);
    put('(');
    bool first = true, star = false;
    for (const Param& p : params) {
        if (!first) puts(", ");
        first = false;
        if (p.kind == kw_only && !star) {
            puts("*, ");
            star = true;
        }
        puts(p.name);
        const bool defaulted = p.kind == kw_only ? !p.required_kw : p.optional;
        if (defaulted) {
            put('=');
            puts(p.shown_default ? p.shown_default : "None");
        }
    }
    puts(")\n--\n\n");
}
}  // namespace detail

template <Literal Name, const auto& Params>
struct TextSignature {
    static constexpr size_t size = [] {
        size_t n = 1;  // the terminating zero
        detail::write_text_signature(Name.s, std::span<const Param>(Params), [&](char) { ++n; });
        return n;
    }();
    static constexpr std::array<char, size> text = [] {
        std::array<char, size> t{};
        size_t i = 0;
        detail::write_text_signature(Name.s, std::span<const Param>(Params), [&](char c) { t[i++] = c; });
        return t;
    }();
};

// Binding with the common call (every required positional argument given by
// position, no keywords) answered inline; everything else takes bind_args.
template <size_t N>
inline Status bind_fast(const char* fname, const std::array<Param, N>& params, size_t required_positional,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args<N>& out) noexcept {
    if (kwnames == nullptr && static_cast<size_t>(nargs) == required_positional) {
        for (size_t i = 0; i < N; ++i) out.v[i] = i < required_positional ? args[i] : nullptr;
        return ok();
    }
    return bind_args(fname, params, args, nargs, kwnames, out.v);
}

// Converters. Each returns the interpreter's own error for a value it cannot
// take (TypeError, OverflowError, ...), and what the caller's code it runs
// raised; `arg` names the argument in a TypeError, and in the interpreter's
// own OverflowError of an int that does not fit, "argument '{name}':
// {message}" of the same type, and leaves other errors unchanged (an
// OverflowError raised by the caller's __index__ or __float__ included).
Result<uint64_t> to_u64(PyObject* obj) noexcept;
// A signed 64-bit integer (PyLong_AsLong) through the object's integer index
// only, CPython's rule on both interpreters: PyPy's PyLong_AsLong would also
// take a float (truncating it) or an object with only __int__.
Result<int64_t> to_i64(PyObject* obj) noexcept;
Result<double> to_f64(PyObject* obj) noexcept;
// The interpreter's float conversion with CPython's rule on both
// interpreters: PyPy's PyFloat_AsDouble refuses an object that has only an
// integer index. -1.0 with an error set on failure, like PyFloat_AsDouble.
double float_value(PyObject* obj) noexcept;
// A strict bool: True or False, or a NumPy boolean scalar (recognised by its
// type name, so NumPy is never imported).
Result<bool> to_bool(PyObject* obj) noexcept;
Result<std::string> to_utf8(PyObject* obj) noexcept;
// The items (borrowed) of a tuple of exactly N items; a tuple subclass is a
// tuple. Another type is a TypeError, another length a ValueError.
Status check_tuple(PyObject* obj, size_t n) noexcept;
template <size_t N>
Result<std::array<PyObject*, N>> to_tuple(PyObject* obj) noexcept {
    SV_CHECK(check_tuple(obj, N));
    std::array<PyObject*, N> items{};
    for (size_t i = 0; i < N; ++i) items[i] = PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(i));
    return items;
}

// A TypeError, or an OverflowError of the interpreter's own conversion
// (Error::fetch_conversion), `e` with the argument's name in front of its
// message; any other error unchanged.
Error wrap_arg_error(const char* name, Error e) noexcept;

// The type's name without its module ("ndarray" for numpy.ndarray), as the
// interpreter's own conversion errors show it.
const char* short_type_name(PyObject* obj) noexcept;
// The TypeError "'{type}' object cannot be converted to {target}".
Error cannot_convert(PyObject* obj, const char* target) noexcept;

// An optional argument with a default: absent gives `dflt`.
Result<uint64_t> count_arg(const char* name, PyObject* obj, uint64_t dflt) noexcept;
Result<double> float_arg(const char* name, PyObject* obj, double dflt) noexcept;

template <class T>
Result<T> arg(const char* name, Result<T> r) noexcept {
    if (r.ok()) return r;
    return wrap_arg_error(name, std::move(r).error());
}

// Optional argument: absent or None gives std::nullopt.
template <class Conv>
auto optional_arg(const char* name, PyObject* obj, Conv conv) noexcept {
    using T = typename decltype(conv(obj))::value_type;
    using R = Result<std::optional<T>>;
    if (obj == nullptr || obj == Py_None) return R(std::optional<T>{});
    auto r = arg(name, conv(obj));
    if (!r.ok()) return R(std::move(r).error());
    return R(std::optional<T>(std::move(r).value()));
}

}  // namespace py
