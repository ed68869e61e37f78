// The containers `Editops` and `Opcodes`: lists of native records with the
// lengths of the two sequences, handed out only as copies.
//
// Both constructors take a mix of records and tuples and skip items that
// read as neither form; `Editops` expands runs into single operations,
// `Opcodes` rebuilds the runs it was given into a normalised list (or
// converts single operations when no run was given). Results made natively
// (by the conversion methods and the edit-script metrics) are taken as they
// come, without that normalisation.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "distance/edits/records_py_internal.hpp"
#include "py/types.hpp"

namespace distance::edits {
namespace {

using namespace detail;

template <class C>
C& value_of(PyObject* self) noexcept {
    return py::Instance<C>::of(self)->value;
}

// Iterates `ops` once: each item is read as a `First`, else as a `Second`,
// else skipped. Only the errors of a malformed item skip it.
template <class First, class Second, class OnFirst, class OnSecond>
py::Status read_items_of(PyObject* ops, py::Result<First> (*first)(PyObject*) noexcept,
                         py::Result<Second> (*second)(PyObject*) noexcept, OnFirst on_first, OnSecond on_second) {
    // Any iterable is accepted. If `ops` is not iterable, the error from PyObject_GetIter is
    // returned before any item is read.
    SV_TRY(py::Ref it, py::check(PyObject_GetIter(ops)));
    while (true) {
        // PyIter_Next returns null both when the iterator is exhausted and when it fails; the
        // PyErr_Occurred check tells the two apart.
        py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) return py::Error::fetch();
            return py::ok();
        }
        auto a = first(item.get());
        if (a.ok()) {
            // A failing callback stops the whole read and its error is returned. For `Editops`
            // this is how a run that cannot be expanded aborts the constructor.
            SV_CHECK(on_first(std::move(a).value()));
            continue;
        }
        // Only errors that `skippable` accepts fall through to the second reading. Any other error
        // from the first parser ends the read at once.
        if (!skippable(a.error())) return std::move(a).error();
        auto b = second(item.get());
        if (b.ok()) {
            SV_CHECK(on_second(std::move(b).value()));
            continue;
        }
        if (!skippable(b.error())) return std::move(b).error();
    }
}

// Both constructors bind the same three parameters, which can be given by position or keyword; the
// two signatures differ only in the name they carry.
constexpr py::Param container_params[] = {{"ops"}, {"src_len"}, {"dest_len"}};
constexpr py::Signature editops_sig{"Editops", container_params};
constexpr py::Signature opcodes_sig{"Opcodes", container_params};

PyObject* editops_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<3> a;
        SV_CHECK(py::bind_new_args(editops_sig, args, kwargs, a));
        Editops script;
        // Both lengths are converted before `ops` is read, so a bad length is reported before any
        // item is parsed. `py::arg` attaches the parameter name to a conversion error.
        SV_TRY(script.src_len, py::arg("src_len", py::to_u64(a[1])));
        SV_TRY(script.dest_len, py::arg("dest_len", py::to_u64(a[2])));
        // Single operations are appended as they come. Runs are expanded in place, so the order of
        // `ops` is kept. For example, the run ("insert", 2, 2, 5, 7) appends insert(2, 5) and then
        // insert(2, 6).
        SV_CHECK((read_items_of<Editop, Opcode>(
            a[0], parse_editop, parse_opcode,
            [&](Editop op) -> py::Status {
                script.ops.push_back(std::move(op));
                return py::ok();
            },
            [&](Opcode run) -> py::Status {
                // A reversed run becomes a ValueError, and an expansion beyond the memory limit
                // becomes a MemoryError (see fault_error).
                if (Fault f = expand_opcode(run, script.ops); f != Fault::none) return fault_error(f);
                return py::ok();
            })));
        return py::Instance<Editops>::create(type, std::move(script));
    });
}

PyObject* opcodes_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<3> a;
        SV_CHECK(py::bind_new_args(opcodes_sig, args, kwargs, a));
        Opcodes result;
        SV_TRY(result.src_len, py::arg("src_len", py::to_u64(a[1])));
        SV_TRY(result.dest_len, py::arg("dest_len", py::to_u64(a[2])));
        std::vector<Opcode> runs;
        std::vector<Editop> singles;
        // Here each item is read as a run first and as a single operation second, the reverse of
        // the order used by `Editops`.
        SV_CHECK((read_items_of<Opcode, Editop>(
            a[0], parse_opcode, parse_editop,
            [&](Opcode run) -> py::Status {
                runs.push_back(std::move(run));
                return py::ok();
            },
            [&](Editop op) -> py::Status {
                singles.push_back(std::move(op));
                return py::ok();
            })));
        // Runs win: single operations given beside them are dropped.
        if (!runs.empty()) {
            // `normalize_opcodes` fills gaps with "equal" runs and merges neighbouring runs that
            // share a tag.
            result.ops = normalize_opcodes(runs, result.src_len, result.dest_len);
        } else if (!singles.empty()) {
            // A list of single operations that is out of order or has repeats makes this fail with
            // a ValueError.
            if (Fault f = editops_to_opcodes(singles, result.src_len, result.dest_len, result.ops);
                f != Fault::none)
                return fault_error(f);
        } else if (result.src_len != 0 || result.dest_len != 0) {
            // An empty `ops` with nonzero lengths gives a single run spanning both sequences. For
            // example, src_len 3 and dest_len 5 give [("equal", 0, 3, 0, 5)]. If both lengths are
            // zero, the list stays empty.
            result.ops.push_back(Opcode{std::string(tag_equal), 0, result.src_len, 0, result.dest_len});
        }
        return py::Instance<Opcodes>::create(type, std::move(result));
    });
}

// ---- shared slots ----

template <class C>
PyObject* get_len(PyObject* self, void* closure) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        // If the shared borrow fails, its error is returned instead of the value.
        SV_TRY(auto borrow, obj->borrow.shared());
        // The closure is the name string stored in the getset tables. Any name other than
        // "src_len" selects dest_len.
        const bool src = std::strcmp(static_cast<const char*>(closure), "src_len") == 0;
        return py::check(PyLong_FromUnsignedLongLong(src ? obj->value.src_len : obj->value.dest_len));
    });
}

template <class C>
int set_len(PyObject* self, PyObject* value, void* closure) noexcept {
    return py::entry_status([&]() -> py::Status {
        // A null value means `del obj.src_len`, which is always refused.
        if (value == nullptr) return py::cannot_delete_attribute();
        const char* name = static_cast<const char*>(closure);
        // The new value is converted before the exclusive borrow is taken, so any Python code the
        // conversion runs sees the instance unborrowed.
        SV_TRY(uint64_t v, py::arg(name, py::to_u64(value)));
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.exclusive());
        (std::strcmp(name, "src_len") == 0 ? obj->value.src_len : obj->value.dest_len) = v;
        return py::ok();
    });
}

template <class C>
Py_ssize_t container_length(PyObject* self) noexcept {
    // -1 is what CPython expects from a length slot on error.
    return py::entry_value<Py_ssize_t>(-1, [&]() -> py::Result<Py_ssize_t> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        return static_cast<Py_ssize_t>(obj->value.ops.size());
    });
}

template <class C>
PyObject* container_iter(PyObject* self) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        const auto& ops = obj->value.ops;
        // Iteration runs over a snapshot. A list of converted items is built while the shared
        // borrow is held, and the returned iterator walks that list, so later changes to the
        // container do not affect an iteration already running.
        SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(ops.size()))));
        for (size_t i = 0; i < ops.size(); ++i) {
            SV_TRY(py::Ref item, into_pyobject(ops[i]));
            // PyList_SET_ITEM steals the reference, which is why `item` is released rather than
            // copied.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return py::check(PyObject_GetIter(list.get()));
    });
}

template <class C>
PyObject* container_repr(PyObject* self) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        const C& v = obj->value;
        // The output looks like Editops([op, op], src_len=3, dest_len=4). Each item is written by
        // append_repr.
        std::string text = std::is_same_v<C, Editops> ? "Editops([" : "Opcodes([";
        for (size_t i = 0; i < v.ops.size(); ++i) {
            if (i > 0) text += ", ";
            append_repr(text, v.ops[i]);
        }
        text += "], src_len=" + std::to_string(v.src_len) + ", dest_len=" + std::to_string(v.dest_len) + ")";
        return str_from_utf8(text);
    });
}

// These overloads choose a type object from the static type of a null pointer, so the richcompare
// template can find its own class.
py::Result<PyTypeObject*> type_of(const Editops*) noexcept { return editops_type(); }
py::Result<PyTypeObject*> type_of(const Opcodes*) noexcept { return opcodes_type(); }

template <class C>
PyObject* container_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    // `!=` is handed to not_equal. Ordering comparisons return NotImplemented.
    if (op == Py_NE) return not_equal(self, other);
    if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(PyTypeObject * type, type_of(static_cast<const C*>(nullptr)));
        // Only an object of exactly this type is compared. Anything else, including the other
        // container kind, gets NotImplemented.
        if (Py_TYPE(other) != type) return py::Ref::borrow(Py_NotImplemented);
        auto* mine = py::Instance<C>::of(self);
        auto* theirs = py::Instance<C>::of(other);
        SV_TRY(auto borrow, mine->borrow.shared());
        SV_TRY(auto their_borrow, theirs->borrow.shared());
        // Equality is whatever the value type's operator== decides, tested while both borrows are
        // held.
        return py::Ref::borrow(mine->value == theirs->value ? Py_True : Py_False);
    });
}

template <class C>
PyObject* container_copy(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        // The copy is a new native value, and it is wrapped as a new instance of the base type.
        C copy = obj->value;
        return into_pyobject(std::move(copy));
    });
}

py::Result<py::Ref> tuple_of(const Editop& op) noexcept {
    SV_TRY(py::Ref tag, str_from_utf8(op.tag));
    // The tuple has the form (tag, src_pos, dest_pos). Positions are passed as unsigned long long
    // ("K"), so they come back as non-negative ints.
    return py::check(Py_BuildValue("(OKK)", tag.get(), static_cast<unsigned long long>(op.src_pos),
                                   static_cast<unsigned long long>(op.dest_pos)));
}

py::Result<py::Ref> tuple_of(const Opcode& op) noexcept {
    SV_TRY(py::Ref tag, str_from_utf8(op.tag));
    // The tuple has the form (tag, src_start, src_end, dest_start, dest_end), all positions
    // unsigned.
    return py::check(Py_BuildValue("(OKKKK)", tag.get(), static_cast<unsigned long long>(op.src_start),
                                   static_cast<unsigned long long>(op.src_end),
                                   static_cast<unsigned long long>(op.dest_start),
                                   static_cast<unsigned long long>(op.dest_end)));
}

template <class C>
py::Result<py::Ref> as_list(const C& v) noexcept {
    // `as_list` yields plain tuples, whereas iteration and indexing yield record objects made by
    // into_pyobject.
    SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(v.ops.size()))));
    for (size_t i = 0; i < v.ops.size(); ++i) {
        SV_TRY(py::Ref item, tuple_of(v.ops[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

template <class C>
PyObject* container_as_list(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        return as_list(obj->value);
    });
}

// Unpickling runs the constructor on the tuples of `as_list`.
template <class C>
PyObject* container_reduce(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(py::Ref list, as_list(obj->value));
        // The result has the form (type, (list, src_len, dest_len)). For `Opcodes` the list passes
        // through the constructor's normalisation, so a natively made run list can come back
        // merged or padded.
        return py::check(Py_BuildValue("(O(OKK))", reinterpret_cast<PyObject*>(Py_TYPE(self)), list.get(),
                                       static_cast<unsigned long long>(obj->value.src_len),
                                       static_cast<unsigned long long>(obj->value.dest_len)));
    });
}

template <class C>
PyObject* container_inverse(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        // The inverse swaps source and destination: positions and lengths trade places, and insert
        // and delete trade tags.
        return into_pyobject(inverse(obj->value));
    });
}

template <class C>
PyObject* container_matching_blocks(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<C>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        const C& v = obj->value;
        // Each kind has its own derivation, and every result ends with the (src_len, dest_len, 0)
        // block.
        if constexpr (std::is_same_v<C, Editops>) {
            return into_pylist(editops_matching_blocks(v.ops, v.src_len, v.dest_len));
        } else {
            return into_pylist(opcodes_matching_blocks(v.ops, v.src_len, v.dest_len));
        }
    });
}

// ---- Editops ----

// The key as an item index. A key that does not convert (a TypeError, or an
// OverflowError beyond 64 bits) gives no index, so that the caller can try
// it as a slice or reject its type; any other error raised by its __index__
// (a borrow conflict with this very instance among them) propagates.
py::Result<std::optional<int64_t>> key_index(PyObject* key) noexcept {
    auto idx = py::to_i64(key);
    if (idx.ok()) return std::optional<int64_t>(idx.value());
    if (idx.error().matches(PyExc_TypeError) || idx.error().matches(PyExc_OverflowError))
        return std::optional<int64_t>();
    return std::move(idx).error();
}

// An index that does not convert to a signed 64-bit integer may still be a
// slice; anything else is rejected with `wrong_key`.
py::Result<int64_t> checked_index(int64_t i, size_t size) noexcept {
    // A negative index counts from the end. With 4 items, -1 becomes 3, and -5 becomes -1, which
    // raises IndexError.
    const int64_t n = static_cast<int64_t>(size);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return py::Error::index_error("index out of range");
    return i;
}

struct SliceSpan {
    Py_ssize_t start, step, length;
};

py::Result<SliceSpan> slice_span(PyObject* slice, size_t size) noexcept {
    Py_ssize_t start = 0, stop = 0, step = 0, length = 0;
    // PySlice_GetIndicesEx clamps start and stop to the size and computes the length. The stop
    // value is then dropped, because start + k*step for k below length already covers every chosen
    // item.
    if (PySlice_GetIndicesEx(slice, static_cast<Py_ssize_t>(size), &start, &stop, &step, &length) < 0)
        return py::Error::fetch();
    return SliceSpan{start, step, length};
}

PyObject* editops_item(PyObject* self, PyObject* key) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<Editops>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        const Editops& v = obj->value;
        SV_TRY(std::optional<int64_t> idx, key_index(key));
        if (idx) {
            SV_TRY(int64_t i, checked_index(*idx, v.ops.size()));
            return into_pyobject(v.ops[static_cast<size_t>(i)]);
        }
        if (!PySlice_Check(key)) return py::Error::type_error("invalid index type");
        SV_TRY(SliceSpan sl, slice_span(key, v.ops.size()));
        // A script read backwards would no longer be in alignment order.
        if (sl.step < 1) return py::Error::value_error("step sizes below 0 lead to an invalid order of editops");
        // A slice keeps the full lengths of both sequences; they are not shrunk to fit the
        // selected operations.
        Editops part{{}, v.src_len, v.dest_len};
        part.ops.reserve(static_cast<size_t>(sl.length));
        // With 5 operations, the slice [1::2] gives start 1, step 2 and length 2, so it picks
        // operations 1 and 3.
        for (Py_ssize_t k = 0; k < sl.length; ++k) part.ops.push_back(v.ops[static_cast<size_t>(sl.start + k * sl.step)]);
        return into_pyobject(std::move(part));
    });
}

// Deletion holds the instance exclusively from before the key is converted,
// so Python code run by the conversion cannot change what is deleted.
int editops_ass_item(PyObject* self, PyObject* key, PyObject* value) noexcept {
    return py::entry_status([&]() -> py::Status {
        // Item assignment is refused. Only deletion is supported.
        if (value != nullptr) return py::Error::make(PyExc_NotImplementedError, "can't set item");
        auto* obj = py::Instance<Editops>::of(self);
        SV_TRY(auto borrow, obj->borrow.exclusive());
        std::vector<Editop>& ops = obj->value.ops;
        SV_TRY(std::optional<int64_t> idx, key_index(key));
        if (idx) {
            SV_TRY(int64_t i, checked_index(*idx, ops.size()));
            ops.erase(ops.begin() + i);
            return py::ok();
        }
        if (!PySlice_Check(key)) return py::Error::type_error("unsupported key type");
        SV_TRY(SliceSpan sl, slice_span(key, ops.size()));
        // A slice deletion marks the doomed indices and then compacts the survivors in one pass,
        // keeping their order. This works for any step: `del s[::-2]` on 5 items marks 4, 2 and 0
        // and leaves items 1 and 3.
        if (sl.length == 0) return py::ok();
        std::vector<bool> doomed(ops.size(), false);
        for (Py_ssize_t k = 0; k < sl.length; ++k) doomed[static_cast<size_t>(sl.start + k * sl.step)] = true;
        size_t kept = 0;
        for (size_t i = 0; i < ops.size(); ++i) {
            if (doomed[i]) continue;
            if (kept != i) ops[kept] = std::move(ops[i]);
            ++kept;
        }
        // The vector is cut at the last survivor. Elements past `kept` are moved-from leftovers.
        ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(kept), ops.end());
        return py::ok();
    });
}

PyObject* editops_as_opcodes(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<Editops>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        const Editops& v = obj->value;
        Opcodes runs{{}, v.src_len, v.dest_len};
        // Gaps between operations and any tail up to the lengths become "equal" runs. A script out
        // of order raises ValueError.
        if (Fault f = editops_to_opcodes(v.ops, v.src_len, v.dest_len, runs.ops); f != Fault::none)
            return fault_error(f);
        return into_pyobject(std::move(runs));
    });
}

constexpr py::Param remove_subsequence_params[] = {{"other"}};
constexpr py::Signature remove_subsequence_sig{"remove_subsequence", remove_subsequence_params};

PyObject* editops_remove_subsequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<1> a;
        SV_CHECK(remove_subsequence_sig.bind(args, nargs, kwnames, a));
        SV_TRY(PyTypeObject * type, editops_type());
        // `other` must be exactly an `Editops`; a list of tuples is rejected with a conversion
        // error naming the parameter.
        if (Py_TYPE(a[0]) != type) return py::wrap_arg_error("other", py::cannot_convert(a[0], "'Editops'"));
        // Both borrows are shared, so `other` may be this very script.
        auto* obj = py::Instance<Editops>::of(self);
        auto* other = py::Instance<Editops>::of(a[0]);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(auto other_borrow, other->borrow.shared());
        // The work is done on a copy, so neither input changes. For each operation in `other`, the
        // first equal operation still left in the copy is removed, and operations that are not
        // found are ignored. For example, [a, b, a] minus [a] gives [b, a]. The cost is
        // proportional to the product of the two sizes.
        Editops rest = obj->value;
        for (const Editop& op : other->value.ops) {
            for (auto it = rest.ops.begin(); it != rest.ops.end(); ++it) {
                if (*it == op) {
                    rest.ops.erase(it);
                    break;
                }
            }
        }
        return into_pyobject(std::move(rest));
    });
}

// ---- Opcodes ----

PyObject* opcodes_item(PyObject* self, PyObject* key) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<Opcodes>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(std::optional<int64_t> idx, key_index(key));
        // Indexing `Opcodes` accepts only integers. A slice or any other non-integer key raises
        // TypeError.
        if (!idx) return py::Error::type_error("invalid key");
        SV_TRY(int64_t i, checked_index(*idx, obj->value.ops.size()));
        return into_pyobject(obj->value.ops[static_cast<size_t>(i)]);
    });
}

PyObject* opcodes_as_editops(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<Opcodes>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        const Opcodes& v = obj->value;
        Editops script{{}, v.src_len, v.dest_len};
        // Every run is size-checked before any operation is built, so a reversed or oversized run
        // raises an error without allocating the result.
        if (Fault f = opcodes_to_editops(v.ops, script.ops); f != Fault::none) return fault_error(f);
        return into_pyobject(std::move(script));
    });
}

// ---- type specs ----

PyMethodDef editops_methods[] = {
    {"copy", container_copy<Editops>, METH_NOARGS, "copy($self, /)\n--\n\n"},
    {"as_list", container_as_list<Editops>, METH_NOARGS, "as_list($self, /)\n--\n\n"},
    {"__reduce__", container_reduce<Editops>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {"as_opcodes", editops_as_opcodes, METH_NOARGS, "as_opcodes($self, /)\n--\n\n"},
    {"as_matching_blocks", container_matching_blocks<Editops>, METH_NOARGS,
     "as_matching_blocks($self, /)\n--\n\n"},
    {"inverse", container_inverse<Editops>, METH_NOARGS, "inverse($self, /)\n--\n\n"},
    py::fastcall_def("remove_subsequence", editops_remove_subsequence, "remove_subsequence($self, /, other)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr}};
// The closure carries the attribute name that get_len and set_len compare against.
PyGetSetDef editops_getset[] = {
    {"src_len", get_len<Editops>, set_len<Editops>, nullptr, const_cast<char*>("src_len")},
    {"dest_len", get_len<Editops>, set_len<Editops>, nullptr, const_cast<char*>("dest_len")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// Hashing is disabled because instances are mutable through their lengths and, for `Editops`,
// through item deletion.
PyType_Slot editops_slots[] = {
    {Py_tp_doc, const_cast<char*>("Editops(ops, src_len, dest_len)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(editops_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(EditopsObject::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(container_repr<Editops>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_iter, reinterpret_cast<void*>(container_iter<Editops>)},
    {Py_mp_length, reinterpret_cast<void*>(container_length<Editops>)},
    {Py_mp_subscript, reinterpret_cast<void*>(editops_item)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(editops_ass_item)},
    {Py_tp_richcompare, reinterpret_cast<void*>(container_richcompare<Editops>)},
    {Py_tp_methods, editops_methods},
    {Py_tp_getset, editops_getset},
    {0, nullptr}};
// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, which is what the exact-type checks
// in comparison and remove_subsequence rely on.
PyType_Spec editops_spec = {"sorvane.Editops", sizeof(EditopsObject), 0, Py_TPFLAGS_DEFAULT, editops_slots};
py::TypeCell editops_cell(&editops_spec);

PyMethodDef opcodes_methods[] = {
    {"copy", container_copy<Opcodes>, METH_NOARGS, "copy($self, /)\n--\n\n"},
    {"as_list", container_as_list<Opcodes>, METH_NOARGS, "as_list($self, /)\n--\n\n"},
    {"__reduce__", container_reduce<Opcodes>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {"as_editops", opcodes_as_editops, METH_NOARGS, "as_editops($self, /)\n--\n\n"},
    {"as_matching_blocks", container_matching_blocks<Opcodes>, METH_NOARGS,
     "as_matching_blocks($self, /)\n--\n\n"},
    {"inverse", container_inverse<Opcodes>, METH_NOARGS, "inverse($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef opcodes_getset[] = {
    {"src_len", get_len<Opcodes>, set_len<Opcodes>, nullptr, const_cast<char*>("src_len")},
    {"dest_len", get_len<Opcodes>, set_len<Opcodes>, nullptr, const_cast<char*>("dest_len")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// No item assignment or deletion: the interpreter rejects both.
PyType_Slot opcodes_slots[] = {
    {Py_tp_doc, const_cast<char*>("Opcodes(ops, src_len, dest_len)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(opcodes_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(OpcodesObject::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(container_repr<Opcodes>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_iter, reinterpret_cast<void*>(container_iter<Opcodes>)},
    {Py_mp_length, reinterpret_cast<void*>(container_length<Opcodes>)},
    {Py_mp_subscript, reinterpret_cast<void*>(opcodes_item)},
    {Py_tp_richcompare, reinterpret_cast<void*>(container_richcompare<Opcodes>)},
    {Py_tp_methods, opcodes_methods},
    {Py_tp_getset, opcodes_getset},
    {0, nullptr}};
PyType_Spec opcodes_spec = {"sorvane.Opcodes", sizeof(OpcodesObject), 0, Py_TPFLAGS_DEFAULT, opcodes_slots};
py::TypeCell opcodes_cell(&opcodes_spec);

}  // namespace

// Getting the type can fail, so every caller receives a Result rather than a bare pointer.
py::Result<PyTypeObject*> editops_type() noexcept { return editops_cell.get(); }
py::Result<PyTypeObject*> opcodes_type() noexcept { return opcodes_cell.get(); }

// Native results are wrapped directly here, without passing through the constructor and its
// normalisation.
py::Result<py::Ref> into_pyobject(Editops&& value) noexcept {
    SV_TRY(PyTypeObject * type, editops_type());
    return py::Instance<Editops>::create(type, std::move(value));
}

py::Result<py::Ref> into_pyobject(Opcodes&& value) noexcept {
    SV_TRY(PyTypeObject * type, opcodes_type());
    return py::Instance<Opcodes>::create(type, std::move(value));
}

py::Error fault_error(Fault fault) noexcept {
    // An oversized expansion becomes a MemoryError. Every other fault becomes a ValueError
    // carrying fault_message's text.
    if (fault == Fault::too_large) return py::Error::memory_error();
    return py::Error::value_error(fault_message(fault));
}

}  // namespace distance::edits
