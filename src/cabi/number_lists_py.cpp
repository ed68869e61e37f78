#include "cabi/number_lists_py.hpp"

#include <atomic>
#include <bit>
#include <iterator>
#include <new>

#include "py/allow_threads.hpp"
#include "utils/huge_pages.hpp"
#include "utils/keyed_hash.hpp"

#ifdef PYPY_VERSION
namespace cabi {
namespace {

// The road's functions, kept for the life of the process (the module is
// never unloaded).
PyObject* unpack_doubles = nullptr;
PyObject* unpack_bools = nullptr;
PyObject* reserved = nullptr;
PyObject* append_doubles = nullptr;
PyObject* pack_rows = nullptr;
PyObject* pack_texts = nullptr;
PyObject* packed_result = nullptr;
PyObject* missing_items = nullptr;
PyObject* new_list = nullptr;
PyObject* append_unpacked = nullptr;

// Calls a function of the road. Through the vector call the arguments reach
// it as they are: PyObject_CallFunctionObjArgs packs them into a tuple made
// through the C API, which holds a reference to each until PyPy's collector
// frees the tuple, so a result handed to the road that way (a list being
// filled) outlived its last use by one collection.
template <class... Args>
py::Result<py::Ref> call_road(PyObject* fn, Args... args) noexcept {
    PyObject* const argv[] = {static_cast<PyObject*>(args)...};
    return py::check(PyObject_Vectorcall(fn, argv, sizeof...(Args), nullptr));
}

py::Result<py::Ref> unpack(PyObject* fn, const void* p, size_t n) noexcept {
    if (n == 0) return py::check(PyList_New(0));
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(const_cast<void*>(p))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    return call_road(fn, address.get(), count.get());
}

}  // namespace

py::Status install_number_lists(PyObject* road) noexcept {
    PyObject** slots[] = {&unpack_doubles, &unpack_bools,  &reserved,     &append_doubles, &pack_rows,
                          &pack_texts,     &packed_result, &missing_items, &new_list,      &append_unpacked};
    const char* names[] = {"unpack_doubles", "unpack_bools",  "reserved",      "append_doubles", "pack_rows",
                           "pack_texts",     "packed_result", "missing_items", "new_list",       "append_unpacked"};
    for (size_t i = 0; i < std::size(slots); ++i) {
        SV_TRY(py::Ref fn, py::check(PyObject_GetAttrString(road, names[i])));
        *slots[i] = fn.release();
    }
    return py::ok();
}

py::Result<py::Ref> pypy_list(const double* p, size_t n) noexcept { return unpack(unpack_doubles, p, n); }
py::Result<py::Ref> pypy_bool_list(const uint8_t* p, size_t n) noexcept { return unpack(unpack_bools, p, n); }

py::Result<py::Ref> pypy_new_list(size_t n) noexcept {
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    return call_road(new_list, count.get());
}

py::Status pypy_append_unpacked(PyObject* list, const double* p, size_t n) noexcept {
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(const_cast<double*>(p))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    SV_TRY(py::Ref done, call_road(append_unpacked, list, address.get(), count.get()));
    return py::ok();
}

py::Result<py::Ref> pypy_reserved(size_t n, py::Interrupt& interrupt) noexcept {
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    // The list's storage is mapped by PyPy's collector at an address the
    // module never learns; a placeholder no other memory starts with (a
    // float in [1, 2) with random low bits, a new one each call) finds it,
    // and its huge pages are faulted in on the pool. Filling 500 MB then
    // takes about 0.15 s instead of 1-2 s of faults on the calling thread.
    static std::atomic<uint64_t> calls{0};
    const uint64_t marker = 0x3ff0000000000000u | (utils::keyed_hash_u64(calls.fetch_add(1)) >> 12);
    SV_TRY(py::Ref placeholder, py::check(PyFloat_FromDouble(std::bit_cast<double>(marker))));
    SV_TRY(py::Ref list, call_road(reserved, count.get(), placeholder.get()));
    if (const utils::HugeRange range = utils::ask_for_huge_pages_marked(marker, n * sizeof(double));
        range.end != range.begin) {
        py::AllowThreads released(interrupt);
        utils::fault_in_on_pool(range, &interrupt.stop());
    }
    return list;
}

py::Status pypy_append(PyObject* list, size_t start, const double* p, size_t n) noexcept {
    SV_TRY(py::Ref at, py::check(PyLong_FromSize_t(start)));
    SV_TRY(py::Ref address, py::check(PyLong_FromVoidPtr(const_cast<double*>(p))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(n)));
    SV_TRY(py::Ref done, call_road(append_doubles, list, at.get(), address.get(), count.get()));
    return py::ok();
}

py::Result<std::optional<PackedRows>> pypy_pack_rows(PyObject* obj) noexcept {
    SV_TRY(py::Ref packed, call_road(pack_rows, obj));
    if (packed.get() == Py_None) return std::optional<PackedRows>();
    PackedRows out;
    PyObject* t = packed.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 6) return py::Error::type_error("pack_rows: not a 6-tuple");
    out.data = static_cast<const float*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(t, 2)));
    out.ends = static_cast<const size_t*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(t, 3)));
    out.rows = PyLong_AsSize_t(PyTuple_GET_ITEM(t, 4));
    if (PyErr_Occurred()) return py::Error::fetch();
    out.keep = std::move(packed);
    return std::optional<PackedRows>(std::move(out));
}

py::Result<std::optional<PackedTexts>> pypy_pack_texts(PyObject* list) noexcept {
    SV_TRY(py::Ref packed, call_road(pack_texts, list));
    if (packed.get() == Py_None) return std::optional<PackedTexts>();
    PyObject* t = packed.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 4 || !PyList_Check(PyTuple_GET_ITEM(t, 2)))
        return py::Error::type_error("pack_texts: not a 4-tuple");
    PackedTexts out;
    PyObject* spans = PyTuple_GET_ITEM(t, 2);
    try {
        out.blobs.reserve(static_cast<size_t>(PyList_GET_SIZE(spans)));
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
    size_t first = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spans); ++i) {
        PyObject* span = PyList_GET_ITEM(spans, i);
        if (!PyTuple_Check(span) || PyTuple_GET_SIZE(span) != 4)
            return py::Error::type_error("pack_texts: not a span");
        const auto* data = static_cast<const char*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(span, 0)));
        const size_t size = PyLong_AsSize_t(PyTuple_GET_ITEM(span, 1));
        const size_t items = PyLong_AsSize_t(PyTuple_GET_ITEM(span, 2));
        if (PyErr_Occurred()) return py::Error::fetch();
        out.blobs.push_back({data, size, items});  // reserved above
        // Few or none: a list of texts with a None here and there.
        SV_TRY(py::Ref skipped, py::check(PySequence_Fast(PyTuple_GET_ITEM(span, 3), "pack_texts: not a list")));
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(skipped.get()); ++k) {
            const size_t at = PyLong_AsSize_t(PySequence_Fast_GET_ITEM(skipped.get(), k));
            if (PyErr_Occurred()) return py::Error::fetch();
            if (at >= items || (!out.skipped.empty() && first + at <= out.skipped.back()))
                return py::Error::value_error("pack_texts: positions out of order");
            try {
                out.skipped.push_back(first + at);
            } catch (const std::bad_alloc&) {
                return py::Error::memory_error();
            }
        }
        first += items;
    }
    out.is_bytes = PyObject_IsTrue(PyTuple_GET_ITEM(t, 3)) == 1;
    out.keep = std::move(packed);
    return std::optional<PackedTexts>(std::move(out));
}

py::Result<MissingItems> pypy_missing_items(const PackedTexts& packed) noexcept {
    PyObject* slices = PyTuple_GET_ITEM(packed.keep.get(), 0);
    SV_TRY(py::Ref r, call_road(missing_items, slices));
    PyObject* t = r.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 4) return py::Error::type_error("missing_items: not a 4-tuple");
    const auto* at = static_cast<const int64_t*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(t, 0)));
    const size_t count = PyLong_AsSize_t(PyTuple_GET_ITEM(t, 1));
    const long long first = PyLong_AsLongLong(PyTuple_GET_ITEM(t, 3));
    if (PyErr_Occurred()) return py::Error::fetch();
    MissingItems out;
    try {
        out.missing.assign(at, at + count);
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
    if (first >= 0) out.first_other = static_cast<size_t>(first);
    return out;
}

py::Result<py::Ref> pypy_packed_result(const PackedTexts& packed, const double* scores, const uint64_t* indices,
                                       size_t k) noexcept {
    if (k == 0) return py::check(PyList_New(0));  // the arrays may be null
    SV_TRY(py::Ref s, py::check(PyLong_FromVoidPtr(const_cast<double*>(scores))));
    SV_TRY(py::Ref i, py::check(PyLong_FromVoidPtr(const_cast<uint64_t*>(indices))));
    SV_TRY(py::Ref count, py::check(PyLong_FromSize_t(k)));
    return call_road(packed_result, packed.keep.get(), s.get(), i.get(), count.get());
}

}  // namespace cabi
#endif
