// BKTree from Python. Every method converts its arguments in full before
// the tree is touched, and the binding layer's borrow flag keeps a mutating
// call exclusive of any other call on the same tree (Python code run by a
// custom sequence or by the iteration of a state could otherwise re-enter
// it mid-change).
//
// Pickling goes through (BKTree, (), state), the state being the texts in
// depth-first preorder: re-inserting them in that order rebuilds the same
// parent-child structure, since every text comes after its parent.
// `__setstate__` reads and checks the whole state before it replaces
// anything, so that a state that fails halfway leaves the tree as it was.
#include "distance/bktree/bktree_py.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "distance/bktree/bktree.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/native_class.hpp"
#include "py/sequence.hpp"
#include "py/types.hpp"

namespace distance::bktree {
namespace {

using TreeObject = py::Instance<BKTree>;

// The UTF-8 form of a str (the binding layer's conversion error for
// anything else; the interpreter's error for a lone surrogate).
py::Result<std::string_view> utf8_of(PyObject* obj) noexcept {
    if (!PyUnicode_Check(obj)) {
        auto r = py::to_utf8(obj);
        return std::move(r).error();  // never a success: obj is not a str
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return py::Error::fetch();
    return std::string_view(s, static_cast<size_t>(n));
}

py::Result<py::Ref> texts_to_list(const std::vector<std::string_view>& texts) noexcept {
    SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
    for (size_t i = 0; i < texts.size(); ++i) {
        SV_TRY(py::Ref s, py::check(PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()))));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

// `items` of dedupe: a sequence of str that is not itself a str. The items
// stay referenced (and their UTF-8 forms valid) while `refs` lives.
struct TextItems {
    std::vector<py::Ref> refs;
    std::vector<std::string_view> views;
};

py::Result<TextItems> text_sequence(PyObject* obj) {
    if (PyUnicode_Check(obj)) return py::Error::type_error("expected a sequence of str, not a single str");
    if (!PySequence_Check(obj)) return py::cannot_convert(obj, "sequence");
    SV_TRY(py::Ref fast, py::items_tuple(obj));
    const Py_ssize_t n = PyTuple_GET_SIZE(fast.get());
    TextItems out;
    out.refs.reserve(static_cast<size_t>(n));
    out.views.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(fast.get(), i);
        SV_TRY(std::string_view v, utf8_of(item));
        out.refs.push_back(py::Ref::borrow(item));
        out.views.push_back(v);
    }
    return out;
}

constexpr py::Param insert_params[] = {{"item"}};
constexpr py::Signature insert_sig{"insert", insert_params};
constexpr py::Param dedupe_params[] = {{"items"}, {"threshold"}};
constexpr py::Signature dedupe_sig{"dedupe", dedupe_params};
constexpr py::Param setstate_params[] = {{"state"}};
constexpr py::Signature setstate_sig{"__setstate__", setstate_params};

PyObject* tree_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<1> a;
        SV_CHECK(insert_sig.bind(args, nargs, kwnames, a));
        TreeObject* obj = TreeObject::of(self);
        SV_TRY(auto borrow, obj->borrow.exclusive());
        SV_TRY(std::string_view item, py::arg("item", utf8_of(a[0])));
        obj->value.insert(item);
        return py::Ref::borrow(Py_None);
    });
}

PyObject* tree_dedupe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<2> a;
        SV_CHECK(dedupe_sig.bind(args, nargs, kwnames, a));
        TreeObject* obj = TreeObject::of(self);
        SV_TRY(auto borrow, obj->borrow.exclusive());
        SV_TRY(TextItems items, py::arg("items", text_sequence(a[0])));
        SV_TRY(uint64_t threshold, py::arg("threshold", py::to_u64(a[1])));
        py::Interrupt interrupt;
        std::vector<size_t> kept;
        SV_CHECK(interrupt.run([&] { kept = obj->value.dedupe(items.views, threshold, interrupt); }));
        SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(kept.size()))));
        for (size_t i = 0; i < kept.size(); ++i) {
            PyObject* item = items.refs[kept[i]].get();
            py::Ref text;
            if (PyUnicode_CheckExact(item)) {
                text = py::Ref::borrow(item);
            } else {
                // A str subclass comes back as the plain text it holds.
                const std::string_view v = items.views[kept[i]];
                SV_TRY(text, py::check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
        }
        return list;
    });
}

py::Result<py::Ref> state_of(PyObject* self) noexcept {
    TreeObject* obj = TreeObject::of(self);
    SV_TRY(auto borrow, obj->borrow.shared());
    try {
        return texts_to_list(obj->value.all_values());
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

PyObject* tree_all_values(PyObject* self, PyObject*) noexcept {
    return py::entry([&] { return state_of(self); });
}

PyObject* tree_getstate(PyObject* self, PyObject*) noexcept {
    return py::entry([&] { return state_of(self); });
}

PyObject* tree_reduce(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(PyTypeObject * type, bktree_type());
        SV_TRY(py::Ref state, state_of(self));
        SV_TRY(py::Ref empty, py::check(PyTuple_New(0)));
        return py::check(PyTuple_Pack(3, reinterpret_cast<PyObject*>(type), empty.get(), state.get()));
    });
}

PyObject* tree_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<1> a;
        SV_CHECK(setstate_sig.bind(args, nargs, kwnames, a));
        TreeObject* obj = TreeObject::of(self);
        SV_TRY(auto borrow, obj->borrow.exclusive());
        // The whole state is read and built into a new tree first; only a
        // state that is good throughout replaces the old tree.
        SV_TRY(py::Ref it, py::check(PyObject_GetIter(a[0])));
        py::Interrupt interrupt;
        BKTree fresh;
        while (true) {
            py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
            if (!item) {
                if (PyErr_Occurred()) return py::Error::fetch();
                break;
            }
            SV_TRY(std::string_view text, utf8_of(item.get()));
            fresh.insert(text);
            SV_CHECK(interrupt.poll());
        }
        obj->value.swap(fresh);
        return py::Ref::borrow(Py_None);
    });
}

PyObject* tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        // No parameters: any argument gets the binding layer's usual error.
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs > 0) SV_CHECK(py::bind_args("BKTree", {}, nullptr, nargs, nullptr, nullptr));
        if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
            SV_TRY(py::Ref names, py::check(PySequence_Tuple(kwargs)));
            SV_CHECK(py::bind_args("BKTree", {}, nullptr, 0, names.get(), nullptr));
        }
        return TreeObject::create(type, BKTree{});
    });
}

PyMethodDef methods[] = {
    py::fastcall_def("insert", tree_insert, "insert($self, item)\n--\n\n"),
    py::fastcall_def("dedupe", tree_dedupe, "dedupe($self, items, threshold)\n--\n\n"),
    {"all_values", tree_all_values, METH_NOARGS, "all_values($self)\n--\n\nCollect all values in the tree via DFS."},
    {"__reduce__", tree_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickle support: serialise as (cls, args, state) \xe2\x80\x94 pickle calls cls(), then "
     "__setstate__(state)."},
    {"__getstate__", tree_getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"},
    py::fastcall_def("__setstate__", tree_setstate, "__setstate__($self, state)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("BKTree()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tree_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(TreeObject::dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"_sorvane.BKTree", sizeof(TreeObject), 0, Py_TPFLAGS_DEFAULT, slots};
py::TypeCell cell(&spec);

}  // namespace

py::Result<PyTypeObject*> bktree_type() noexcept { return cell.get(); }

py::Status register_in(PyObject* module) noexcept {
    SV_TRY(PyTypeObject * type, bktree_type());
    return py::add_object(module, "BKTree", reinterpret_cast<PyObject*>(type));
}

}  // namespace distance::bktree
