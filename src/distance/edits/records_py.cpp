// The four single records: `Editop`, `Opcode`, `MatchingBlock` and
// `ScoreAlignment`.
//
// They are mutable yet `Editop` and `Opcode` are hashable, and an `Editop`
// equals the tuple of its fields without hashing like it: the hash is a
// fixed SipHash of the fields (record_hash.hpp) so that it is the same in
// every process. `MatchingBlock` and `ScoreAlignment` compare only with
// their own class and are unhashable.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "distance/edits/record_hash.hpp"
#include "distance/edits/records_py_internal.hpp"
#include "distance/edits/score_format.hpp"
#include "py/types.hpp"

namespace distance::edits {
namespace detail {

// Passing null as the error handler selects strict decoding, so text that is not valid UTF-8 fails
// with UnicodeDecodeError instead of being replaced.
py::Result<py::Ref> str_from_utf8(const std::string& s) noexcept {
    return py::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

// Derives != by running the full == protocol, including reflected methods and the identity
// fallback, and negating its truth value. A failing comparison or truth test returns null with the
// exception left set.
PyObject* not_equal(PyObject* a, PyObject* b) noexcept {
    PyObject* eq = PyObject_RichCompare(a, b, Py_EQ);
    if (eq == nullptr) return nullptr;
    const int truth = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

// Only these four exception classes count as skippable; any other error, MemoryError for instance,
// does not.
bool skippable(const py::Error& e) noexcept {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) ||
           e.matches(PyExc_IndexError);
}

// The tag is copied between the quotes as it stands and the positions print in decimal, e.g.
// Editop(tag='insert', src_pos=0, dest_pos=3).
void append_repr(std::string& out, const Editop& op) {
    out += "Editop(tag='";
    out += op.tag;
    out += "', src_pos=" + std::to_string(op.src_pos);
    out += ", dest_pos=" + std::to_string(op.dest_pos) + ")";
}

void append_repr(std::string& out, const Opcode& op) {
    out += "Opcode(tag='";
    out += op.tag;
    out += "', src_start=" + std::to_string(op.src_start);
    out += ", src_end=" + std::to_string(op.src_end);
    out += ", dest_start=" + std::to_string(op.dest_start);
    out += ", dest_end=" + std::to_string(op.dest_end) + ")";
}

}  // namespace detail

namespace {

using namespace detail;
using MatchingBlockObject = py::Instance<MatchingBlock>;
using ScoreAlignmentObject = py::Instance<ScoreAlignment>;

// ---- field values in both directions ----

py::Result<py::Ref> to_python(const std::string& v) noexcept { return str_from_utf8(v); }
py::Result<py::Ref> to_python(uint64_t v) noexcept { return py::check(PyLong_FromUnsignedLongLong(v)); }
py::Result<py::Ref> to_python(double v) noexcept { return py::check(PyFloat_FromDouble(v)); }

// The field's C++ type picks the converter: std::string reads UTF-8 text, double reads a float,
// and every other field type (positions and sizes) reads an unsigned 64-bit integer.
template <class F>
py::Result<F> from_python(PyObject* obj) noexcept {
    if constexpr (std::is_same_v<F, std::string>) {
        return py::to_utf8(obj);
    } else if constexpr (std::is_same_v<F, double>) {
        return py::to_f64(obj);
    } else {
        return py::to_u64(obj);
    }
}

// The fields of each record in order, as member pointers.
template <class T>
struct Fields;
// This order drives iteration, indexing, the __reduce__ arguments and the sequences read by
// equality and parse_record. record_new pairs it by index with the parameters of Ctor<T>, so both
// must list the fields alike.
template <>
struct Fields<Editop> {
    static constexpr auto members = std::make_tuple(&Editop::tag, &Editop::src_pos, &Editop::dest_pos);
};
template <>
struct Fields<Opcode> {
    static constexpr auto members = std::make_tuple(&Opcode::tag, &Opcode::src_start, &Opcode::src_end,
                                                    &Opcode::dest_start, &Opcode::dest_end);
};
template <>
struct Fields<MatchingBlock> {
    static constexpr auto members = std::make_tuple(&MatchingBlock::a, &MatchingBlock::b, &MatchingBlock::size);
};
template <>
struct Fields<ScoreAlignment> {
    static constexpr auto members =
        std::make_tuple(&ScoreAlignment::score, &ScoreAlignment::src_start, &ScoreAlignment::src_end,
                        &ScoreAlignment::dest_start, &ScoreAlignment::dest_end);
};

template <class T>
constexpr size_t field_count = std::tuple_size_v<decltype(Fields<T>::members)>;

// Field `i` of a record as a new Python object.
template <class T, size_t I = 0>
py::Result<py::Ref> field_object(const T& v, size_t i) noexcept {
    if constexpr (I < field_count<T>) {
        if (i == I) return to_python(v.*std::get<I>(Fields<T>::members));
        return field_object<T, I + 1>(v, i);
    } else {
        return py::Error::make(PyExc_SystemError, "field index out of range");
    }
}

// A new tuple or list of all fields.
template <class T>
py::Result<py::Ref> field_sequence(const T& v, bool as_list) noexcept {
    constexpr Py_ssize_t n = static_cast<Py_ssize_t>(field_count<T>);
    // PyList_SET_ITEM and PyTuple_SET_ITEM steal the item's reference, hence release(). If a later
    // field fails, the partly filled sequence is dropped with its unset slots still null, which
    // its deallocation skips.
    SV_TRY(py::Ref seq, py::check(as_list ? PyList_New(n) : PyTuple_New(n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        SV_TRY(py::Ref item, field_object(v, static_cast<size_t>(i)));
        if (as_list) {
            PyList_SET_ITEM(seq.get(), i, item.release());
        } else {
            PyTuple_SET_ITEM(seq.get(), i, item.release());
        }
    }
    return seq;
}

// Fills a record from Python values, one per field, in order; each failure
// carries the name of its field.
template <class T, size_t I = 0>
py::Status read_fields(T& out, PyObject* const* values, const char* const* names) noexcept {
    if constexpr (I < field_count<T>) {
        auto member = std::get<I>(Fields<T>::members);
        using F = std::remove_cvref_t<decltype(out.*member)>;
        // A null value is an argument the caller left out, so the field keeps what the record
        // already holds (zero, or "equal" for an Opcode tag). The first failing field stops the
        // walk with the earlier fields already written.
        if (values[I] != nullptr) {
            SV_TRY(out.*member, py::arg(names[I], from_python<F>(values[I])));
        }
        return read_fields<T, I + 1>(out, values, names);
    } else {
        return py::ok();
    }
}

// Reads the items of a sequence as the fields of a record, without names,
// in field order; only the first `have` items exist, and reaching a missing
// one fails like indexing a tuple past its end. Used by equality and by the
// containers' constructors.
template <class T, size_t I = 0>
py::Status read_items(T& out, PyObject* const* items, size_t have = field_count<T>) noexcept {
    if constexpr (I < field_count<T>) {
        // For an Opcode read with have = 3, the tag, src_start and src_end are converted, and I =
        // 3 fails here without touching dest_start or dest_end.
        if (I >= have) return py::Error::index_error("tuple index out of range");
        auto member = std::get<I>(Fields<T>::members);
        using F = std::remove_cvref_t<decltype(out.*member)>;
        SV_TRY(out.*member, from_python<F>(items[I]));
        return read_items<T, I + 1>(out, items, have);
    } else {
        return py::ok();
    }
}

// ---- slots shared by the four records ----

template <class T, auto Member>
PyObject* get_member(PyObject* self, void*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<T>::of(self);
        // The shared borrow is held only while the field is converted; a refused borrow becomes
        // the raised error.
        SV_TRY(auto borrow, obj->borrow.shared());
        return to_python(obj->value.*Member);
    });
}

// Converts first and only then takes the instance, so a failed write leaves
// it untouched and the conversion's own Python code cannot collide with it.
template <class T, auto Member>
int set_member(PyObject* self, PyObject* value, void* closure) noexcept {
    return py::entry_status([&]() -> py::Status {
        // A null value means the attribute is being deleted, which is refused.
        if (value == nullptr) return py::cannot_delete_attribute();
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*Member)>;
        // The closure is the attribute name supplied by member_def, so a failed conversion names
        // the field.
        SV_TRY(F v, py::arg(static_cast<const char*>(closure), from_python<F>(value)));
        auto* obj = py::Instance<T>::of(self);
        SV_TRY(auto borrow, obj->borrow.exclusive());
        obj->value.*Member = std::move(v);
        return py::ok();
    });
}

template <class T>
PyObject* record_iter(PyObject* self) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<T>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        // Iteration walks a list snapshot of the fields, so assigning a field after iter() does
        // not change what the iterator yields.
        SV_TRY(py::Ref list, field_sequence(obj->value, true));
        return py::check(PyObject_GetIter(list.get()));
    });
}

template <class T>
PyObject* record_item(PyObject* self, PyObject* key) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<T>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        // The key is converted after the borrow is taken, and its errors are reported under the
        // name idx.
        SV_TRY(int64_t i, py::arg("idx", py::to_i64(key)));
        constexpr int64_t n = static_cast<int64_t>(field_count<T>);
        // Negative indexes count from the end as in Python. For an Opcode (five fields), -1
        // becomes 4, which is dest_end, while -6 stays negative and raises IndexError.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return py::Error::index_error("index out of range");
        return field_object(obj->value, static_cast<size_t>(i));
    });
}

template <class T>
PyObject* record_reduce(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<T>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(py::Ref args, field_sequence(obj->value, false));
        // Returns (type, fields tuple), so unpickling calls the class with the fields positionally
        // in Fields order, which record_new binds to the same parameters.
        return py::check(Py_BuildValue("(OO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get()));
    });
}

template <class T>
Py_hash_t record_hash_slot(PyObject* self) noexcept {
    // Returns -1 with an exception set when the borrow fails. record_hash never yields -1, so a
    // real hash cannot be mistaken for that error.
    return py::entry_value<Py_hash_t>(-1, [&]() -> py::Result<Py_hash_t> {
        auto* obj = py::Instance<T>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        const T& v = obj->value;
        if constexpr (std::is_same_v<T, Editop>) {
            const uint64_t pos[] = {v.src_pos, v.dest_pos};
            return static_cast<Py_hash_t>(record_hash(v.tag, pos));
        } else {
            const uint64_t pos[] = {v.src_start, v.src_end, v.dest_start, v.dest_end};
            return static_cast<Py_hash_t>(record_hash(v.tag, pos));
        }
    });
}

template <class T>
py::Result<std::string> repr_text(const T& v);

template <>
py::Result<std::string> repr_text(const Editop& v) {
    std::string s;
    append_repr(s, v);
    return s;
}
template <>
py::Result<std::string> repr_text(const Opcode& v) {
    std::string s;
    append_repr(s, v);
    return s;
}
template <>
py::Result<std::string> repr_text(const MatchingBlock& v) {
    return "MatchingBlock(a=" + std::to_string(v.a) + ", b=" + std::to_string(v.b) +
           ", size=" + std::to_string(v.size) + ")";
}
template <>
py::Result<std::string> repr_text(const ScoreAlignment& v) {
    // format_score supplies the score text; the four positions print in decimal.
    return "ScoreAlignment(score=" + format_score(v.score) + ", src_start=" + std::to_string(v.src_start) +
           ", src_end=" + std::to_string(v.src_end) + ", dest_start=" + std::to_string(v.dest_start) +
           ", dest_end=" + std::to_string(v.dest_end) + ")";
}

template <class T>
PyObject* record_repr(PyObject* self) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<T>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(std::string text, repr_text(obj->value));
        // The repr text goes through strict UTF-8 decoding, so it fails if a tag's bytes are not
        // valid UTF-8.
        return str_from_utf8(text);
    });
}

// ---- equality ----

// Reads exactly N items of a tuple or list into a record. The items are
// taken (with their own references) before any of them is converted, since
// converting runs Python code that may change a list.
template <class T>
bool read_sequence(PyObject* seq, T& out) noexcept {
    constexpr Py_ssize_t n = static_cast<Py_ssize_t>(field_count<T>);
    const bool is_tuple = PyTuple_Check(seq);
    // A sequence of another length is not an error, only a mismatch, and none of its items is
    // converted.
    if ((is_tuple ? PyTuple_GET_SIZE(seq) : PyList_GET_SIZE(seq)) != n) return false;
    std::array<py::Ref, field_count<T>> refs;
    std::array<PyObject*, field_count<T>> items;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each item gets its own reference, so a list emptied by a conversion's Python code cannot
        // free an item still waiting to be read.
        refs[i] = py::Ref::borrow(is_tuple ? PyTuple_GET_ITEM(seq, i) : PyList_GET_ITEM(seq, i));
        items[i] = refs[i].get();
    }
    // ok() discards any read error, so an item of the wrong type turns into "not equal" rather
    // than an exception.
    return read_items(out, items.data()).ok();
}

// An `Editop` also equals an object with the three attributes.
bool read_attributes(PyObject* obj, Editop& out) noexcept {
    static const char* const names[] = {"tag", "src_pos", "dest_pos"};
    std::array<py::Ref, 3> refs;
    std::array<PyObject*, 3> items;
    for (size_t i = 0; i < 3; ++i) {
        // Any attribute lookup failure is cleared and counts as a mismatch. For example, an object
        // whose tag, src_pos and dest_pos are "delete", 1 and 1 equals Editop("delete", 1, 1).
        refs[i] = py::Ref::steal(PyObject_GetAttrString(obj, names[i]));
        if (!refs[i]) {
            PyErr_Clear();
            return false;
        }
        items[i] = refs[i].get();
    }
    return read_items(out, items.data()).ok();
}

// Errors raised while reading `other` mean "not equal"; they are taken out
// of the interpreter by the reads and dropped here.
template <class T>
bool equals_other(const T& self, PyObject* other) noexcept {
    T theirs;
    // For an Editop, a tuple or list that fails to read still gets the attribute attempt, which
    // fails for lack of a tag attribute.
    if (PyTuple_Check(other) && read_sequence(other, theirs)) return self == theirs;
    if (PyList_Check(other) && read_sequence(other, theirs)) return self == theirs;
    if constexpr (std::is_same_v<T, Editop>) {
        if (read_attributes(other, theirs)) return self == theirs;
    }
    return false;
}

py::Result<PyTypeObject*> type_of(const Editop*) noexcept { return editop_type(); }
py::Result<PyTypeObject*> type_of(const Opcode*) noexcept { return opcode_type(); }
py::Result<PyTypeObject*> type_of(const MatchingBlock*) noexcept { return matching_block_type(); }
py::Result<PyTypeObject*> type_of(const ScoreAlignment*) noexcept { return score_alignment_type(); }

// `Editop` and `Opcode` compare with their class and with sequences of
// their fields; the other two only with their own class.
template <class T>
PyObject* record_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    // Ordering operators return NotImplemented, so Python tries the reflected operation and then
    // raises TypeError.
    if (op == Py_NE) return not_equal(self, other);
    if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
    return py::entry([&]() -> py::Result<py::Ref> {
        auto* obj = py::Instance<T>::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(PyTypeObject * type, type_of(static_cast<const T*>(nullptr)));
        bool equal = false;
        // The exact type is compared. The types lack Py_TPFLAGS_BASETYPE, so no subclass instance
        // can reach the other branches.
        if (Py_TYPE(other) == type) {
            auto* theirs = py::Instance<T>::of(other);
            // Comparing an instance with itself skips taking a second borrow of the same object.
            if (theirs != obj) {
                SV_TRY(auto their_borrow, theirs->borrow.shared());
                equal = obj->value == theirs->value;
            } else {
                equal = obj->value == obj->value;  // false for a NaN score
            }
        } else if constexpr (std::is_same_v<T, Editop> || std::is_same_v<T, Opcode>) {
            equal = equals_other(obj->value, other);
        } else {
            // For these two classes a foreign operand gets NotImplemented, so Python tries the
            // reflected comparison and finally identity, giving False.
            return py::Ref::borrow(Py_NotImplemented);
        }
        return py::Ref::borrow(equal ? Py_True : Py_False);
    });
}

// ---- constructors ----

template <class T>
struct Ctor;
template <>
struct Ctor<Editop> {
    // Parameter order must follow Fields<T>: record_new stores the i-th bound argument into the
    // i-th field and reports its errors under params[i].name.
    static constexpr py::Param params[] = {{"tag"}, {"src_pos"}, {"dest_pos"}};
    static constexpr py::Signature sig{"Editop", params};
};
template <>
struct Ctor<Opcode> {
    // Only the Opcode parameters carry the third flag set. record_new seeds the tag with "equal"
    // while positions start at zero, matching the defaults in the doc string.
    static constexpr py::Param params[] = {{"tag", py::positional_or_keyword, true},
                                           {"src_start", py::positional_or_keyword, true},
                                           {"src_end", py::positional_or_keyword, true},
                                           {"dest_start", py::positional_or_keyword, true},
                                           {"dest_end", py::positional_or_keyword, true}};
    static constexpr py::Signature sig{"Opcode", params};
};
template <>
struct Ctor<MatchingBlock> {
    static constexpr py::Param params[] = {{"a"}, {"b"}, {"size"}};
    static constexpr py::Signature sig{"MatchingBlock", params};
};
template <>
struct Ctor<ScoreAlignment> {
    static constexpr py::Param params[] = {
        {"score"}, {"src_start"}, {"src_end"}, {"dest_start"}, {"dest_end"}};
    static constexpr py::Signature sig{"ScoreAlignment", params};
};

template <class T>
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        constexpr size_t n = field_count<T>;
        py::Args<n> a;
        SV_CHECK(py::bind_new_args(Ctor<T>::sig, args, kwargs, a));
        const char* names[n];
        for (size_t i = 0; i < n; ++i) names[i] = Ctor<T>::params[i].name;
        // The record is complete before the instance exists, so a bad argument creates no object.
        T value;
        if constexpr (std::is_same_v<T, Opcode>) value.tag = tag_equal;
        SV_CHECK(read_fields(value, a.v, names));
        return py::Instance<T>::create(type, std::move(value));
    });
}

// ---- type specs ----

template <class T, auto Member>
constexpr PyGetSetDef member_def(const char* name) noexcept {
    // The name doubles as the closure, which set_member uses in its error messages; the const_cast
    // is needed only because the closure field is void*.
    return PyGetSetDef{name, get_member<T, Member>, set_member<T, Member>, nullptr,
                       const_cast<char*>(name)};
}

PyMethodDef editop_methods[] = {
    {"__reduce__", record_reduce<Editop>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef editop_getset[] = {
    member_def<Editop, &Editop::tag>("tag"),
    member_def<Editop, &Editop::src_pos>("src_pos"),
    member_def<Editop, &Editop::dest_pos>("dest_pos"),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot editop_slots[] = {
    {Py_tp_doc, const_cast<char*>("Editop(tag, src_pos, dest_pos)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(record_new<Editop>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(EditopObject::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr<Editop>)},
    {Py_tp_hash, reinterpret_cast<void*>(record_hash_slot<Editop>)},
    {Py_tp_iter, reinterpret_cast<void*>(record_iter<Editop>)},
    {Py_mp_subscript, reinterpret_cast<void*>(record_item<Editop>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare<Editop>)},
    {Py_tp_methods, editop_methods},
    {Py_tp_getset, editop_getset},
    {0, nullptr}};
// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE keeps the class from being subclassed in Python;
// editop_type obtains the type through the cell built on this spec.
PyType_Spec editop_spec = {"sorvane.Editop", sizeof(EditopObject), 0, Py_TPFLAGS_DEFAULT, editop_slots};
py::TypeCell editop_cell(&editop_spec);

PyMethodDef opcode_methods[] = {
    {"__reduce__", record_reduce<Opcode>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef opcode_getset[] = {
    member_def<Opcode, &Opcode::tag>("tag"),
    member_def<Opcode, &Opcode::src_start>("src_start"),
    member_def<Opcode, &Opcode::src_end>("src_end"),
    member_def<Opcode, &Opcode::dest_start>("dest_start"),
    member_def<Opcode, &Opcode::dest_end>("dest_end"),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot opcode_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Opcode(tag=\"equal\", src_start=0, src_end=0, dest_start=0, dest_end=0)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(record_new<Opcode>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(OpcodeObject::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr<Opcode>)},
    {Py_tp_hash, reinterpret_cast<void*>(record_hash_slot<Opcode>)},
    {Py_tp_iter, reinterpret_cast<void*>(record_iter<Opcode>)},
    {Py_mp_subscript, reinterpret_cast<void*>(record_item<Opcode>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare<Opcode>)},
    {Py_tp_methods, opcode_methods},
    {Py_tp_getset, opcode_getset},
    {0, nullptr}};
PyType_Spec opcode_spec = {"sorvane.Opcode", sizeof(OpcodeObject), 0, Py_TPFLAGS_DEFAULT, opcode_slots};
py::TypeCell opcode_cell(&opcode_spec);

PyMethodDef matching_block_methods[] = {
    {"__reduce__", record_reduce<MatchingBlock>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef matching_block_getset[] = {
    member_def<MatchingBlock, &MatchingBlock::a>("a"),
    member_def<MatchingBlock, &MatchingBlock::b>("b"),
    member_def<MatchingBlock, &MatchingBlock::size>("size"),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// No iteration and no item access: a block does not unpack.
PyType_Slot matching_block_slots[] = {
    {Py_tp_doc, const_cast<char*>("MatchingBlock(a, b, size)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(record_new<MatchingBlock>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(MatchingBlockObject::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr<MatchingBlock>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare<MatchingBlock>)},
    {Py_tp_methods, matching_block_methods},
    {Py_tp_getset, matching_block_getset},
    {0, nullptr}};
// Its hash slot is PyObject_HashNotImplemented, so hash() on a block raises TypeError.
PyType_Spec matching_block_spec = {"sorvane.MatchingBlock", sizeof(MatchingBlockObject), 0, Py_TPFLAGS_DEFAULT,
                                   matching_block_slots};
py::TypeCell matching_block_cell(&matching_block_spec);

PyMethodDef score_alignment_methods[] = {
    {"__reduce__", record_reduce<ScoreAlignment>, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef score_alignment_getset[] = {
    member_def<ScoreAlignment, &ScoreAlignment::score>("score"),
    member_def<ScoreAlignment, &ScoreAlignment::src_start>("src_start"),
    member_def<ScoreAlignment, &ScoreAlignment::src_end>("src_end"),
    member_def<ScoreAlignment, &ScoreAlignment::dest_start>("dest_start"),
    member_def<ScoreAlignment, &ScoreAlignment::dest_end>("dest_end"),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// Unlike MatchingBlock, ScoreAlignment supports iteration and indexing, so it unpacks into five
// values; like it, it is unhashable.
PyType_Slot score_alignment_slots[] = {
    {Py_tp_doc, const_cast<char*>("ScoreAlignment(score, src_start, src_end, dest_start, dest_end)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(record_new<ScoreAlignment>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ScoreAlignmentObject::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr<ScoreAlignment>)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_iter, reinterpret_cast<void*>(record_iter<ScoreAlignment>)},
    {Py_mp_subscript, reinterpret_cast<void*>(record_item<ScoreAlignment>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare<ScoreAlignment>)},
    {Py_tp_methods, score_alignment_methods},
    {Py_tp_getset, score_alignment_getset},
    {0, nullptr}};
PyType_Spec score_alignment_spec = {"sorvane.ScoreAlignment", sizeof(ScoreAlignmentObject), 0,
                                    Py_TPFLAGS_DEFAULT, score_alignment_slots};
py::TypeCell score_alignment_cell(&score_alignment_spec);

template <class T>
py::Result<py::Ref> make(py::Result<PyTypeObject*> type, T&& value) noexcept {
    // A failed type lookup is passed on unchanged; otherwise the value is moved into a new
    // instance.
    if (!type.ok()) return std::move(type).error();
    return py::Instance<std::remove_cvref_t<T>>::create(type.value(), std::move(value));
}

}  // namespace

// Each getter hands out the type held by its cell, returning any failure to obtain it as the
// error.
py::Result<PyTypeObject*> editop_type() noexcept { return editop_cell.get(); }
py::Result<PyTypeObject*> opcode_type() noexcept { return opcode_cell.get(); }
py::Result<PyTypeObject*> matching_block_type() noexcept { return matching_block_cell.get(); }
py::Result<PyTypeObject*> score_alignment_type() noexcept { return score_alignment_cell.get(); }

// Records are taken by value and moved into the new Python object.
py::Result<py::Ref> into_pyobject(Editop value) noexcept { return make(editop_type(), std::move(value)); }
py::Result<py::Ref> into_pyobject(Opcode value) noexcept { return make(opcode_type(), std::move(value)); }
py::Result<py::Ref> into_pyobject(MatchingBlock value) noexcept {
    return make(matching_block_type(), std::move(value));
}
py::Result<py::Ref> into_pyobject(ScoreAlignment value) noexcept {
    return make(score_alignment_type(), std::move(value));
}

py::Result<py::Ref> into_pylist(const std::vector<MatchingBlock>& blocks) noexcept {
    SV_TRY(PyTypeObject * type, matching_block_type());
    // The list starts with null slots that are filled in order, each block copied into its own
    // instance. A failure part way drops the list.
    SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(blocks.size()))));
    for (size_t i = 0; i < blocks.size(); ++i) {
        SV_TRY(py::Ref block, py::Instance<MatchingBlock>::create(type, blocks[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), block.release());
    }
    return list;
}

namespace detail {

// A record from an instance of its class or from a tuple of its fields.
// An `Editop` tuple must hold exactly three items; an `Opcode` tuple is
// read item by item, so a longer one gives its first five and a shorter one
// fails with IndexError at the first missing item.
template <class T>
py::Result<T> parse_record(PyObject* obj, py::Result<PyTypeObject*> type) noexcept {
    if (!type.ok()) return std::move(type).error();
    // An instance of exactly this class is copied under a shared borrow, so the result is detached
    // from later changes to the Python object.
    if (Py_TYPE(obj) == type.value()) {
        auto* inst = py::Instance<T>::of(obj);
        SV_TRY(auto borrow, inst->borrow.shared());
        return inst->value;
    }
    // PyTuple_Check also accepts tuple subclasses; a list or any other object fails with a
    // conversion error naming tuple.
    if (!PyTuple_Check(obj)) return py::cannot_convert(obj, "tuple");
    constexpr size_t n = field_count<T>;
    const size_t size = static_cast<size_t>(PyTuple_GET_SIZE(obj));
    if constexpr (std::is_same_v<T, Editop>) {
        if (size != n) return py::Error::type_error("expected 3-element tuple for Editop");
    }
    // A tuple cannot change while its items are read.
    std::array<PyObject*, n> items{};
    // Because have is capped at the field count, an Opcode tuple ("delete", 1, 2) reads three
    // items and fails with IndexError at dest_start, while a six-item tuple ignores its last item.
    const size_t have = std::min(size, n);
    for (size_t i = 0; i < have; ++i) items[i] = PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(i));
    // Here an Opcode tag starts empty rather than "equal", but read_items either sets every field
    // or fails, so that default never reaches the result.
    T value;
    SV_CHECK(read_items(value, items.data(), have));
    return value;
}

// Both parsers look up their type on each call and return any lookup failure as the parse error.
py::Result<Editop> parse_editop(PyObject* obj) noexcept { return parse_record<Editop>(obj, editop_type()); }
py::Result<Opcode> parse_opcode(PyObject* obj) noexcept { return parse_record<Opcode>(obj, opcode_type()); }

}  // namespace detail
}  // namespace distance::edits
