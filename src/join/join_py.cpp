// MultiJoiner at the Python boundary: argument conversion into the native
// records, the join entry points, and the result rows as dicts.
//
// Conversions run caller code (`__index__`, `__float__`, `__eq__` of dict
// keys, iteration). Every object they read is held by a reference of our
// own while that code runs: sequences are copied into a new tuple, dicts into
// a new list of (key, value) tuples, so a caller that mutates its input from
// inside a conversion cannot make us read a freed object.
#include "join/join_py.hpp"

#include <limits>
#include <string>
#include <unordered_map>

#include "join/engine.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/native_class.hpp"
#include "py/result_list.hpp"
#include "py/sequence.hpp"
#include "py/types.hpp"
#include "utils/keyed_hash.hpp"

namespace join {
namespace {

using Object = py::Instance<MultiJoiner>;

// None items stay None.
template <class T, class Conv>
py::Result<std::vector<std::optional<T>>> list_of_optional(PyObject* obj, Conv conv) noexcept {
    // The input is first copied into a new tuple that this function owns, so conversion code that
    // mutates the caller's sequence cannot free an item while it is being read.
    SV_TRY(py::Ref items, py::sequence_tuple(obj));
    try {
        std::vector<std::optional<T>> out;
        out.reserve(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
        // Items are converted one at a time in sequence order, and the first failing conversion
        // ends the whole call with that error. A None item becomes an absent entry rather than a
        // converted value, so for example [a, None, b] gives three entries with the middle one
        // empty.
        SV_CHECK(py::for_each_item(items.get(), [&](PyObject* item) -> py::Status {
            if (item == Py_None) {
                out.emplace_back();
                return py::ok();
            }
            SV_TRY(T v, conv(item));
            out.emplace_back(std::move(v));
            return py::ok();
        }));
        return out;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

// Converts one {token_id: weight} dict into a list sorted by id with unique ids. Ids must lie in
// [0, 2^32-1], and each weight is narrowed from double to f32. Anything other than a dict is
// rejected before any caller code runs.
py::Result<std::vector<SparseEntry>> sparse_item(PyObject* obj) noexcept {
    if (!PyDict_Check(obj)) return py::cannot_convert(obj, "'PyDict'");
    // PyDict_Items returns a new list of (key, value) tuples. It is owned here, so the keys and
    // values stay alive even if a key conversion changes the dict.
    SV_TRY(py::Ref pairs, py::check(PyDict_Items(obj)));
    const Py_ssize_t n = PyList_GET_SIZE(pairs.get());
    try {
        std::unordered_map<uint32_t, float, utils::KeyedIntHash> map;
        std::vector<uint32_t> order;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // `pairs` is our own list, and each pair tuple holds its key and value.
            PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            PyObject* value = PyTuple_GET_ITEM(pair, 1);
            SV_TRY(const int64_t k, py::to_i64(key));
            // The range check runs on the signed 64-bit value before the cast. So -1 and
            // 4294967296 both raise OverflowError instead of wrapping to a different id.
            if (k < 0 || static_cast<uint64_t>(k) > std::numeric_limits<uint32_t>::max()) {
                return py::Error::overflow_error("out of range integral type conversion attempted");
            }
            SV_TRY(const double v, py::to_f64(value));
            // Two distinct keys that convert to the same id leave the weight of the later one. The
            // id keeps the position it first appeared at, so `order` lists each id only once.
            auto [it, fresh] = map.insert_or_assign(static_cast<uint32_t>(k), static_cast<float>(v));
            if (fresh) order.push_back(it->first);
        }
        std::vector<SparseEntry> out;
        out.reserve(order.size());
        // Every id in `order` is already in the map, so operator[] only reads here and never
        // inserts.
        for (uint32_t id : order) out.push_back(SparseEntry{id, map[id]});
        // sort_sparse requires unique ids, which the map dedup above guarantees.
        sort_sparse(out);
        return out;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

// The vector is copied into an owned tuple first, then every item is converted to f32. The length
// is not checked here.
py::Result<std::vector<float>> dense_item(PyObject* obj) noexcept {
    SV_TRY(py::Ref items, py::sequence_tuple(obj));
    return py::to_f32_vec(items.get());
}

// ---- result rows ----

constexpr const char* kRowKeys[10] = {"src_array", "src_idx", "src_text",   "tgt_array",    "tgt_idx",
                                      "tgt_text",  "score",   "text_score", "sparse_score", "dense_score"};

// The ten key strings are interned once and cached in a static array for reuse on every row. The
// cache is published only after all ten succeed. If one fails, the ones already made are released
// and `keys` stays empty, so the next call tries again from the start.
py::Result<PyObject* const*> row_keys() noexcept {
    static PyObject* keys[10] = {};
    if (keys[0] == nullptr) {
        PyObject* made[10] = {};
        for (int i = 0; i < 10; ++i) {
            made[i] = PyUnicode_InternFromString(kRowKeys[i]);
            if (made[i] == nullptr) {
                for (int j = 0; j < i; ++j) Py_DECREF(made[j]);
                return py::Error::fetch();
            }
        }
        for (int i = 0; i < 10; ++i) keys[i] = made[i];  // kept for the life of the process
    }
    return static_cast<PyObject* const*>(keys);
}

py::Result<py::Ref> str_of(const std::string& s) noexcept {
    return py::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

py::Result<py::Ref> opt_str(const std::optional<std::string>& s) noexcept {
    if (!s) return py::Ref::borrow(Py_None);
    return str_of(*s);
}

py::Result<py::Ref> opt_float(const std::optional<double>& v) noexcept {
    if (!v) return py::Ref::borrow(Py_None);
    return py::check(PyFloat_FromDouble(*v));
}

// The rows as a list of dicts (keys in the row order); consumes `rows`.
py::Result<py::Ref> rows_to_py(std::vector<JoinRow>&& rows_in, py::Interrupt& interrupt) noexcept {
    // Moving into a local means the native rows are freed when this function returns, on success
    // and on every error path alike.
    std::vector<JoinRow> rows = std::move(rows_in);
    // If the key strings cannot be made, the error is returned before any row is converted.
    SV_TRY(PyObject* const* keys, row_keys());
    SV_TRY(py::ResultList list, py::ResultList::make(rows.size()));
    // Array names repeat on every row of a pair: one str per name run.
    const std::string* last_names[2] = {nullptr, nullptr};
    py::Ref name_objs[2];
    for (size_t i = 0; i < rows.size(); ++i) {
        // Checks for a pending interrupt once every 1024 rows, first at row 1023. A signal can
        // then stop a long conversion without paying the poll cost on every row.
        if (i % 1024 == 1023) SV_CHECK(interrupt.poll());
        const JoinRow& r = rows[i];
        const std::string* names[2] = {&r.src_array, &r.tgt_array};
        for (int k = 0; k < 2; ++k) {
            // Names are compared by content, not by address. Rows of one pair share both names, so
            // a full join over three arrays builds a new str only at each of the six pair
            // boundaries.
            if (last_names[k] == nullptr || *last_names[k] != *names[k]) {
                SV_TRY(name_objs[k], str_of(*names[k]));
                last_names[k] = names[k];
            }
        }
        SV_TRY(py::Ref dict, py::check(PyDict_New()));
        py::Ref values[10];
        // Every row of a run references the same name str instead of getting its own copy.
        values[0] = py::Ref::borrow(name_objs[0].get());
        SV_TRY(values[1], py::check(PyLong_FromUnsignedLongLong(r.src_idx)));
        SV_TRY(values[2], opt_str(r.src_text));
        values[3] = py::Ref::borrow(name_objs[1].get());
        SV_TRY(values[4], py::check(PyLong_FromUnsignedLongLong(r.tgt_idx)));
        SV_TRY(values[5], opt_str(r.tgt_text));
        SV_TRY(values[6], py::check(PyFloat_FromDouble(r.score)));
        SV_TRY(values[7], opt_float(r.text_score));
        SV_TRY(values[8], opt_float(r.sparse_score));
        SV_TRY(values[9], opt_float(r.dense_score));
        for (int k = 0; k < 10; ++k) {
            // PyDict_SetItem does not steal references; the dict takes its own. The Refs in
            // `values` drop theirs at the end of the iteration.
            if (PyDict_SetItem(dict.get(), keys[k], values[k].get()) < 0) return py::Error::fetch();
        }
        SV_CHECK(list.push(std::move(dict)));
    }
    return list.take();
}

// ---- constructor ----

constexpr py::Param p_ctor[] = {
    {"text_weight", py::positional_or_keyword, true},   {"sparse_weight", py::positional_or_keyword, true},
    {"dense_weight", py::positional_or_keyword, true},  {"bm25_k1", py::positional_or_keyword, true},
    {"bm25_b", py::positional_or_keyword, true},        {"bm25_variant", py::positional_or_keyword, true},
    {"rrf_k", py::positional_or_keyword, true},         {"bm25_candidates", py::positional_or_keyword, true},
};

using py::count_arg;
using py::float_arg;

// Parameters that are not given fall back to the same defaults that Settings declares.
// bm25_variant keeps the Settings default unless one is passed. Any conversion error aborts
// construction before an object is created.
PyObject* joiner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        static constexpr py::Signature sig{"MultiJoiner", p_ctor};
        py::Args<8> a;
        SV_CHECK(py::bind_new_args(sig, args, kwargs, a));
        MultiJoiner j;
        Settings& s = j.settings;
        SV_TRY(s.text_weight, float_arg("text_weight", a[0], 1.0));
        SV_TRY(s.sparse_weight, float_arg("sparse_weight", a[1], 1.0));
        SV_TRY(s.dense_weight, float_arg("dense_weight", a[2], 1.0));
        SV_TRY(s.bm25_k1, float_arg("bm25_k1", a[3], 1.5));
        SV_TRY(s.bm25_b, float_arg("bm25_b", a[4], 0.75));
        if (a[5] != nullptr) {
            // The variant string is stored as given. Which names select a non-Okapi scheme is
            // decided in the engine.
            SV_TRY(s.bm25_variant, py::arg("bm25_variant", py::to_utf8(a[5])));
        }
        // rrf_k and bm25_candidates go through count_arg, unlike the weights, which are read as
        // floats.
        SV_TRY(s.rrf_k, count_arg("rrf_k", a[6], 60));
        SV_TRY(s.bm25_candidates, count_arg("bm25_candidates", a[7], 100));
        return Object::create(type, std::move(j));
    });
}

// ---- methods ----

constexpr py::Param p_add_array[] = {{"name"},
                                     {"texts", py::positional_or_keyword, true},
                                     {"sparse", py::positional_or_keyword, true},
                                     {"dense", py::positional_or_keyword, true}};
constexpr py::Param p_join[] = {{"n", py::positional_or_keyword, true, false, "1"},
                                {"score_cutoff", py::positional_or_keyword, true}};
constexpr py::Param p_join_pair[] = {{"src_name"},
                                     {"tgt_name"},
                                     {"n", py::positional_or_keyword, true, false, "1"},
                                     {"score_cutoff", py::positional_or_keyword, true}};

PyObject* add_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        static constexpr py::Signature sig{"add_array", p_add_array};
        py::Args<4> a;
        SV_CHECK(sig.bind(args, nargs, kwnames, a));
        Object* obj = Object::of(self);
        // Takes the exclusive borrow because this method appends to `arrays`. join, join_pair and
        // num_arrays only take shared borrows.
        SV_TRY(auto borrow, obj->borrow.exclusive());
        SV_TRY(std::string name, py::arg("name", py::to_utf8(a[0])));
        std::optional<std::vector<std::optional<std::string>>> texts;
        std::optional<std::vector<std::optional<std::vector<SparseEntry>>>> sparse;
        std::optional<std::vector<std::optional<std::vector<float>>>> dense;
        // A channel that is not passed stays absent for every element. A None item inside a given
        // list makes only that element's representation absent.
        if (a.given(1)) {
            SV_TRY(texts, py::arg("texts", list_of_optional<std::string>(a[1], py::to_utf8)));
        }
        if (a.given(2)) {
            SV_TRY(sparse, py::arg("sparse", list_of_optional<std::vector<SparseEntry>>(a[2], sparse_item)));
        }
        if (a.given(3)) {
            SV_TRY(dense, py::arg("dense", list_of_optional<std::vector<float>>(a[3], dense_item)));
        }
        // The element count comes from the first given list, in the order texts, sparse, dense.
        // The others must match it, so texts of 3 with dense of 2 fails with "dense length
        // mismatch".
        size_t n = 0;
        if (texts) {
            n = texts->size();
        } else if (sparse) {
            n = sparse->size();
        } else if (dense) {
            n = dense->size();
        } else {
            return py::Error::value_error("add_array: at least one of texts, sparse, dense must be provided");
        }
        if (sparse && sparse->size() != n) return py::Error::value_error("add_array: sparse length mismatch");
        if (dense && dense->size() != n) return py::Error::value_error("add_array: dense length mismatch");
        JoinArray array;
        array.name = std::move(name);
        // resize default-constructs elements with every representation absent. The loop below
        // fills in only the channels that were given.
        array.elements.resize(n);
        for (size_t i = 0; i < n; ++i) {
            JoinElement& e = array.elements[i];
            if (texts) e.text = std::move((*texts)[i]);
            if (sparse) e.sparse = std::move((*sparse)[i]);
            if (dense) e.dense = std::move((*dense)[i]);
        }
        // The array is appended only after every conversion and length check has passed. A failure
        // therefore leaves the joiner unchanged.
        obj->value.arrays.push_back(std::move(array));
        return py::Ref::borrow(Py_None);
    });
}

// None or a missing argument means no cutoff. Otherwise the value is read as a double; per the
// engine, a NaN cutoff yields no rows at all.
py::Result<std::optional<double>> cutoff_arg(PyObject* obj) noexcept {
    return py::optional_arg("score_cutoff", obj, py::to_f64);
}

// Joins every ordered pair of distinct arrays, source-major. Three arrays give six pair joins:
// (0,1), (0,2), (1,0), (1,2), (2,0), (2,1). With fewer than two arrays the result is an empty
// list.
PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        static constexpr py::Signature sig{"join", p_join};
        py::Args<2> a;
        SV_CHECK(sig.bind(args, nargs, kwnames, a));
        Object* obj = Object::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(uint64_t n, count_arg("n", a[0], 1));
        SV_TRY(std::optional<double> cutoff, cutoff_arg(a[1]));
        const MultiJoiner& j = obj->value;
        std::vector<JoinRow> rows;
        py::Interrupt interrupt;
        // The whole engine run happens inside interrupt.run. The engine polls `interrupt` as its
        // Stop between source elements, so a pending signal ends the join, and run reports the
        // error.
        SV_CHECK(interrupt.run([&] {
            for (size_t s = 0; s < j.arrays.size(); ++s) {
                for (size_t t = 0; t < j.arrays.size(); ++t) {
                    if (s == t) continue;
                    const JoinArray& src = j.arrays[s];
                    const JoinArray& tgt = j.arrays[t];
                    std::vector<JoinRow> r =
                        j.join_arrays_inner(src.name, src.elements, tgt.name, tgt.elements, n, cutoff, interrupt);
                    // The first pair's rows are moved in whole. Later pairs are appended by move,
                    // which keeps the rows in pair order.
                    if (rows.empty()) {
                        rows = std::move(r);
                    } else {
                        rows.insert(rows.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
                    }
                }
            }
        }));
        return rows_to_py(std::move(rows), interrupt);
    });
}

// Building the message can throw bad_alloc. Any exception becomes a Python error instead of
// escaping the noexcept function.
py::Error unknown_array(const std::string& name) noexcept {
    try {
        return py::Error::make(PyExc_KeyError, "unknown array '" + name + "'");
    } catch (...) {
        return py::Error::from_native();
    }
}

// Both names are converted and looked up before any work starts, and an unknown name raises
// KeyError. Unlike join, no pair is skipped here: src_name and tgt_name may name the same array.
PyObject* join_pair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        static constexpr py::Signature sig{"join_pair", p_join_pair};
        py::Args<4> a;
        SV_CHECK(sig.bind(args, nargs, kwnames, a));
        Object* obj = Object::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        SV_TRY(std::string src_name, py::arg("src_name", py::to_utf8(a[0])));
        SV_TRY(std::string tgt_name, py::arg("tgt_name", py::to_utf8(a[1])));
        SV_TRY(uint64_t n, count_arg("n", a[2], 1));
        SV_TRY(std::optional<double> cutoff, cutoff_arg(a[3]));
        const MultiJoiner& j = obj->value;
        const JoinArray* src = j.find(src_name);
        if (src == nullptr) return unknown_array(src_name);
        const JoinArray* tgt = j.find(tgt_name);
        if (tgt == nullptr) return unknown_array(tgt_name);
        py::Interrupt interrupt;
        std::vector<JoinRow> rows;
        SV_CHECK(interrupt.run([&] {
            // A single engine call; its rows are grouped by source element in source order.
            rows = j.join_arrays_inner(src->name, src->elements, tgt->name, tgt->elements, n, cutoff, interrupt);
        }));
        return rows_to_py(std::move(rows), interrupt);
    });
}

// Reads the array count under a shared borrow, like the join methods.
PyObject* get_num_arrays(PyObject* self, void*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        Object* obj = Object::of(self);
        SV_TRY(auto borrow, obj->borrow.shared());
        return py::check(PyLong_FromSize_t(obj->value.arrays.size()));
    });
}

// No pickling. CPython refuses on its own; PyPy would pickle an instance as
// an empty one and lose every array, so both refuse here.
PyObject* refuse_reduce(PyObject*, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> { return py::Error::type_error("cannot pickle 'MultiJoiner' object"); });
}

// ---- type ----

#define SV_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
// Methods registered with these flags receive a vector of positional arguments plus a tuple of
// keyword names. That is the shape that add_array, join and join_pair take.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The table ends with an all-null sentinel entry, as CPython requires.
PyMethodDef methods[] = {
    {"__reduce__", refuse_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"add_array", SV_FAST(add_array), kFast,
     "add_array($self, name, texts=None, sparse=None, dense=None)\n--\n\n"
     "Add a named array.\n\nParameters\n----------\nname : str\n    Unique array name.\n"
     "texts : list[str | None] | None\n    Text per element. None disables the text channel for this array.\n"
     "sparse : list[dict[int, float]] | None\n    Sparse vectors as {token_id: weight}. Sorted by key internally.\n"
     "dense : list[list[float]] | None\n    Dense embedding vectors. Assumed pre-normalised for cosine similarity."},
    {"join", SV_FAST(join), kFast,
     "join($self, n=1, score_cutoff=None)\n--\n\n"
     "Run the full join across every ordered pair of arrays (src \u2260 tgt).\n\nParameters\n----------\n"
     "n : int, default 1\n    Number of top target matches to return per source element.\n\n"
     "Returns\n-------\nlist[dict]\n    Each row: src_array, src_idx, src_text, tgt_array, tgt_idx, tgt_text,\n"
     "    score, text_score, sparse_score, dense_score."},
    {"join_pair", SV_FAST(join_pair), kFast,
     "join_pair($self, src_name, tgt_name, n=1, score_cutoff=None)\n--\n\nRun the join for one specific ordered pair."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"num_arrays", get_num_arrays, nullptr, const_cast<char*>("Number of arrays currently registered."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MultiJoiner(text_weight=1.0, sparse_weight=1.0, dense_weight=1.0, bm25_k1=1.5, bm25_b=0.75, "
                    "bm25_variant=..., rrf_k=60, bm25_candidates=100)\n--\n\n"
                    "Fuzzy full-join across multiple named arrays.\n\n"
                    "Each array element may carry a text string, a sparse vector, and/or a dense vector.\n"
                    "All active channels are fused with weighted Reciprocal Rank Fusion (RRF).\n\n"
                    "Parameters\n----------\ntext_weight : float, default 1.0\nsparse_weight : float, default 1.0\n"
                    "dense_weight : float, default 1.0\nbm25_k1 : float, default 1.5\nbm25_b : float, default 0.75\n"
                    "rrf_k : int, default 60\n    RRF smoothing constant.")},
    {Py_tp_new, reinterpret_cast<void*>(joiner_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Object::dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE, so the type cannot be subclassed from Python.
// The basic size is that of the native instance wrapper.
PyType_Spec spec = {"_sorvane.MultiJoiner", sizeof(Object), 0, Py_TPFLAGS_DEFAULT, slots};
py::TypeCell cell{&spec};

}  // namespace

// Returns the type object held by `cell`, built from `spec`.
py::Result<PyTypeObject*> multi_joiner_type() noexcept { return cell.get(); }

}  // namespace join
