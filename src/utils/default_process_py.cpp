// `default_process(s, *, processor=None)`: None gives "", a byte string is
// read as Latin-1, a str as its code points; anything else is an argument
// error naming `s`. `processor` is accepted and never called.
//
// Pure-ASCII input (the common case) is mapped byte by byte through a table
// into a buffer on the stack; other text is read in the interpreter's own
// code-unit width where it exposes one (CPython) and the result is built in
// the narrowest width that holds it.
#include "utils/default_process_py.hpp"

#include <memory>
#include <vector>

#include "py/args.hpp"
#include "py/types.hpp"
#include "types/seq_py.hpp"
#include "utils/default_process.hpp"

namespace utils {
namespace {

constexpr py::Param params[] = {{"s"}, {"processor", py::kw_only}};
constexpr py::Signature sig{"default_process", params};

py::Result<py::Ref> from_ascii(const uint8_t* in, size_t n) {
    uint8_t small[256];
    std::unique_ptr<uint8_t[]> big;
    uint8_t* out = small;
    if (n > sizeof small) {
        big.reset(new uint8_t[n]);
        out = big.get();
    }
    const size_t len = default_process_ascii(in, n, out);
    return py::check(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, out, static_cast<Py_ssize_t>(len)));
}

template <class Unit>
py::Result<py::Ref> narrowed(const std::vector<uint32_t>& cps, int kind) {
    std::vector<Unit> units(cps.begin(), cps.end());
    return py::check(PyUnicode_FromKindAndData(kind, units.data(), static_cast<Py_ssize_t>(units.size())));
}

template <class CharT>
py::Result<py::Ref> from_units(const CharT* in, size_t n) {
    std::vector<uint32_t> cps;
    const uint32_t max_cp = default_process(in, n, cps);
    if (max_cp < 0x100) return narrowed<uint8_t>(cps, PyUnicode_1BYTE_KIND);
    if (max_cp < 0x10000) return narrowed<uint16_t>(cps, PyUnicode_2BYTE_KIND);
    return py::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size())));
}

py::Result<py::Ref> from_str(PyObject* s) {
#ifndef PYPY_VERSION
    if (PyUnicode_READY(s) < 0) return py::Error::fetch();
    const auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    const void* data = PyUnicode_DATA(s);
    if (PyUnicode_IS_ASCII(s)) return from_ascii(static_cast<const uint8_t*>(data), n);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return from_units(static_cast<const uint8_t*>(data), n);
        case PyUnicode_2BYTE_KIND: return from_units(static_cast<const uint16_t*>(data), n);
        default: return from_units(static_cast<const uint32_t*>(data), n);
    }
#else
    // PyPy keeps text as UTF-8: one call gives the bytes and, through them,
    // the ASCII test. Other text (and text with a lone surrogate, which has
    // no UTF-8 form) is taken as code points.
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &len);
    if (utf8 != nullptr && types::is_ascii(utf8, static_cast<size_t>(len)))
        return from_ascii(reinterpret_cast<const uint8_t*>(utf8), static_cast<size_t>(len));
    if (utf8 == nullptr) PyErr_Clear();
    const Py_ssize_t n = PyUnicode_GetLength(s);
    if (n < 0) return py::Error::fetch();
    Py_UCS4* cps = PyUnicode_AsUCS4Copy(s);
    if (cps == nullptr) return py::Error::fetch();
    struct Free {
        void operator()(Py_UCS4* p) const noexcept { PyMem_Free(p); }
    };
    std::unique_ptr<Py_UCS4, Free> owner(cps);
    static_assert(sizeof(Py_UCS4) == sizeof(uint32_t));
    return from_units(reinterpret_cast<const uint32_t*>(cps), static_cast<size_t>(n));
#endif
}

py::Result<py::Ref> run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::Args<2> a;
    SV_CHECK(sig.bind(args, nargs, kwnames, a));
    PyObject* s = a[0];
    if (s == Py_None) return py::check(PyUnicode_FromStringAndSize("", 0));
    if (PyUnicode_Check(s)) return from_str(s);
    if (PyBytes_Check(s)) {
        const char* p = PyBytes_AS_STRING(s);
        const auto n = static_cast<size_t>(PyBytes_GET_SIZE(s));
        const auto* bytes = reinterpret_cast<const uint8_t*>(p);
        if (types::is_ascii(p, n)) return from_ascii(bytes, n);
        return from_units(bytes, n);  // Latin-1: byte value = code point
    }
    return py::arg("s", py::Result<py::Ref>(py::cannot_convert(s, "str")));
}

}  // namespace

PyMethodDef default_process_def = py::fastcall_def(
    "default_process",
    [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* {
        return py::entry([&] { return run(args, nargs, kwnames); });
    },
    py::TextSignature<"default_process", params>::text.data());

}  // namespace utils
