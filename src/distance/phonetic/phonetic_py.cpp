// Soundex from Python. The arguments must be `str` (subclasses included);
// there is no processor, no cutoff and no missing-input rule: None is
// refused like any other non-text. The codes are computed from the UTF-8
// form of each text (see soundex.hpp).
#include "distance/phonetic/phonetic_py.hpp"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "cabi/plain.hpp"
#include "distance/phonetic/soundex.hpp"
#include "py/args.hpp"
#include "py/types.hpp"

namespace distance::phonetic {
namespace {

// The UTF-8 form of a text argument. A non-text gets the binding layer's
// conversion error, and the interpreter's own error (a lone surrogate) is
// passed on; a TypeError of either names the argument.
py::Result<std::string_view> text_arg(const char* name, PyObject* obj) noexcept {
#ifndef PYPY_VERSION
    if (PyUnicode_CheckExact(obj) && PyUnicode_IS_READY(obj) && PyUnicode_IS_ASCII(obj))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(obj)));
#endif
    if (!PyUnicode_Check(obj)) {
        auto r = py::arg(name, py::to_utf8(obj));
        return std::move(r).error();  // never a success: obj is not a str
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return py::arg(name, py::Result<std::string_view>(py::Error::fetch()));
    return std::string_view(s, static_cast<size_t>(n));
}

py::Result<py::Ref> code_to_python(const SoundexCode& code) noexcept {
#ifndef PYPY_VERSION
    PyObject* s = PyUnicode_New(4, 127);
    if (s == nullptr) return py::Error::fetch();
    std::memcpy(PyUnicode_DATA(s), code.data(), 4);
    return py::Ref::steal(s);
#else
    return py::check(PyUnicode_FromStringAndSize(code.data(), 4));
#endif
}

constexpr py::Param encode_params[] = {{"s"}};
constexpr py::Signature encode_sig{"soundex_encode", encode_params};
constexpr py::Param pair_params[] = {{"s1"}, {"s2"}};

PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<1> a;
        if (kwnames == nullptr && nargs == 1) a.v[0] = args[0];
        else SV_CHECK(encode_sig.bind(args, nargs, kwnames, a));
        SV_TRY(std::string_view s, text_arg("s", a[0]));
        return code_to_python(soundex(s));
    });
}

enum class Measure { distance, similarity, normalized_similarity, normalized_distance };

// The measure M of two UTF-8 texts: an integer for the plain measures, a
// float for the normalised ones.
template <Measure M>
struct Measured {
    using S = std::conditional_t<M == Measure::distance || M == Measure::similarity, uint64_t, double>;
    static S score(std::string_view s1, std::string_view s2) noexcept {
        if constexpr (M == Measure::distance || M == Measure::similarity) {
            const unsigned eq = soundex_equal_positions(s1, s2);
            return M == Measure::similarity ? eq : 4 - eq;
        } else {
            const double sim = soundex_normalized_similarity(s1, s2);
            return M == Measure::normalized_similarity ? sim : 1.0 - sim;
        }
    }
};

template <Measure M>
py::Result<py::Ref> compare(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    py::Args<2> a;
    if (kwnames == nullptr && nargs == 2) {
        a.v[0] = args[0];
        a.v[1] = args[1];
    } else {
        SV_CHECK(py::Signature(fname, pair_params).bind(args, nargs, kwnames, a));
    }
    SV_TRY(std::string_view s1, text_arg("s1", a[0]));
    SV_TRY(std::string_view s2, text_arg("s2", a[1]));
    const auto v = Measured<M>::score(s1, s2);
    if constexpr (std::is_same_v<decltype(v), const double>) return py::check(PyFloat_FromDouble(v));
    else return py::check(PyLong_FromUnsignedLongLong(v));
}

template <py::Literal Name, Measure M>
PyObject* compare_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&] { return compare<M>(Name.s, args, nargs, kwnames); });
}

template <py::Literal Name, Measure M>
PyMethodDef compare_def() noexcept {
    return py::fastcall_def(Name.s, &compare_entry<Name, M>, py::TextSignature<Name, pair_params>::text.data());
}

PyMethodDef defs[] = {
    py::fastcall_def("soundex_encode", encode, py::TextSignature<"soundex_encode", encode_params>::text.data()),
    compare_def<"soundex_distance", Measure::distance>(),
    compare_def<"soundex_similarity", Measure::similarity>(),
    compare_def<"soundex_normalized_similarity", Measure::normalized_similarity>(),
    compare_def<"soundex_normalized_distance", Measure::normalized_distance>(),
};

}  // namespace

// The comparisons as plain C entry points (cabi/plain.hpp).
SV_PLAIN_ENTRY(soundex_distance, ::cabi::OnUtf8<Measured<Measure::distance>>);
SV_PLAIN_ENTRY(soundex_similarity, ::cabi::OnUtf8<Measured<Measure::similarity>>);
SV_PLAIN_ENTRY(soundex_normalized_similarity, ::cabi::OnUtf8<Measured<Measure::normalized_similarity>>);
SV_PLAIN_ENTRY(soundex_normalized_distance, ::cabi::OnUtf8<Measured<Measure::normalized_distance>>);

py::Status register_in(PyObject* module) noexcept {
    for (PyMethodDef& def : defs) SV_CHECK(py::add_function(module, &def));
    return py::ok();
}

}  // namespace distance::phonetic
