/*
 * Turns Python list arguments into native vectors and tuples. refuse_non_sequence is the shared
 * gate that turns away str and non-sequences. items_tuple takes a snapshot of the items. The to_*
 * converters run a per-item callback through for_each_item, which holds its own reference to each
 * item while it is converted. A failing item stops the walk and returns its error; for append_f32,
 * the items already appended stay in the caller's vector.
 */
#include "py/sequence.hpp"

#include <new>

#include "py/args.hpp"

namespace py {

Status refuse_non_sequence(PyObject* obj) noexcept {
    // str is tested first because a str passes PySequence_Check.
    if (PyUnicode_Check(obj)) return Error::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) return cannot_convert(obj, "'Sequence'");
    return ok();
}

Result<Ref> items_tuple(PyObject* obj) noexcept {
    // For exact lists and tuples the reported length is the real one, so PySequence_Tuple's sizing
    // is correct for them.
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return check(PySequence_Tuple(obj));
    // Not PySequence_Tuple: it sizes its tuple by __len__, and a sequence
    // that reports 2^62 items but yields three would raise MemoryError.
    SV_TRY(Ref iter, check(PyObject_GetIter(obj)));
    SV_TRY(Ref list, check(PyList_New(0)));
    for (;;) {
        PyObject* next = PyIter_Next(iter.get());
        // PyIter_Next returns null both at the end and on error; PyErr_Occurred tells the two
        // apart.
        if (next == nullptr) {
            if (PyErr_Occurred()) return Error::fetch();
            break;
        }
        // The stolen reference is dropped at the end of each step, after PyList_Append has taken
        // the list's own.
        Ref item = Ref::steal(next);
        if (PyList_Append(list.get(), item.get()) < 0) return Error::fetch();
    }
    return check(PyList_AsTuple(list.get()));
}

Result<Ref> sequence_tuple(PyObject* obj) noexcept {
    SV_CHECK(refuse_non_sequence(obj));
    return items_tuple(obj);
}

Status append_f32(PyObject* obj, std::vector<float>& out) noexcept {
    return for_each_item(obj, [&](PyObject* x) -> Status {
        SV_TRY(double v, to_f64(x));
        // Narrowed to the nearest float, so 0.1 becomes 0.100000001490116.
        out.push_back(static_cast<float>(v));
        return ok();
    });
}

Result<std::vector<float>> to_f32_vec(PyObject* obj) noexcept {
    std::vector<float> out;
    SV_CHECK(append_f32(obj, out));
    return out;
}

Result<std::vector<std::string>> to_str_vec(PyObject* obj) noexcept {
    std::vector<std::string> out;
    SV_CHECK(for_each_item(obj, [&](PyObject* s) -> Status {
        SV_TRY(std::string text, to_utf8(s));
        out.push_back(std::move(text));
        return ok();
    }));
    return out;
}

Result<std::string_view> to_utf8_view(PyObject* obj) noexcept {
    // The UTF-8 buffer is kept by the str object itself, so the view stays valid for as long as
    // that object lives.
    if (!PyUnicode_Check(obj)) return cannot_convert(obj, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return Error::fetch();
    return std::string_view(s, static_cast<size_t>(n));
}

Result<std::vector<std::string_view>> to_str_views(PyObject* obj, std::vector<Ref>& keep) noexcept {
    std::vector<std::string_view> out;
    SV_CHECK(for_each_item(obj, [&](PyObject* s) -> Status {
        SV_TRY(std::string_view text, to_utf8_view(s));
        // for_each_item drops its reference after the callback, so keep must hold one for the
        // view's buffer to outlive the walk.
        keep.push_back(Ref::borrow(s));
        out.push_back(text);
        return ok();
    }, /*once=*/true));
    return out;
}

Result<std::vector<uint8_t>> to_mask(PyObject* obj) noexcept {
    std::vector<uint8_t> out;
    SV_CHECK(for_each_item(obj, [&](PyObject* x) -> Status {
        SV_TRY(bool b, to_bool(x));
        // Each item becomes one byte, 1 or 0, in input order.
        out.push_back(b ? 1 : 0);
        return ok();
    }));
    return out;
}

}  // namespace py
