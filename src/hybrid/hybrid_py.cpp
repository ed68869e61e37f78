// The Python class HybridSearchIndex. Arguments are converted here, the work
// is done by search::HybridIndex (hybrid.hpp), and results are converted
// back. Every method keeps the interpreter lock; the worker pool runs the
// large loops over native copies of the inputs meanwhile.
#include "hybrid/hybrid_py.hpp"

#include <memory>
#include <optional>

#include "cabi/number_lists_py.hpp"
#include "hybrid/dense_py.hpp"
#include "hybrid/hybrid.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/native_class.hpp"
#include "py/types.hpp"

namespace search {
namespace {

// The native index owned by each Python object; record treats a null pointer here as an object
// whose constructor never stored one, and raises TypeError instead of dereferencing it.
struct State {
    std::unique_ptr<HybridIndex> index;
};
using Object = py::Instance<State>;

// Every entry point of the class starts here, directly or through set_metadata_json; the raw
// pointer it returns stays valid while the State owns the index.
py::Result<HybridIndex*> record(PyObject* self) noexcept {
    HybridIndex* index = Object::of(self)->value.index.get();
    if (index == nullptr) return py::Error::type_error("the index was not initialised by its constructor");
    return index;
}

using py::count_arg;
using py::float_arg;

// The arguments the three searches share, converted in their order.
// (A vector and a flag rather than an optional vector: g++ 12 cannot follow
// an optional's engaged flag through the result moves and warns.)
struct SearchArgs {
    // A view into the argument's UTF-8 text, which the call's arguments keep alive for the whole
    // search.
    std::string_view query;
    std::vector<float> embedding;
    bool has_embedding = false;
    // Defaults filled by search_args when the argument is omitted: n 5, rrf_k 60, bm25_candidates
    // 100.
    uint64_t n, rrf_k, bm25_candidates;

    // The query points into this object's fields, so it must not outlive it; allowed is left for
    // the caller to set.
    HybridQuery query_of() const noexcept {
        HybridQuery q;
        q.text = query;
        q.embedding = has_embedding ? &embedding : nullptr;
        q.n = n;
        q.rrf_k = rrf_k;
        q.bm25_candidates = bm25_candidates;
        return q;
    }
};

// Reads v[0] to v[4] in the order of the first five parameters, which is the same in all three
// search parameter lists, so any of their bound argument arrays can be passed here.
py::Result<SearchArgs> search_args(PyObject* const* v) noexcept {
    SearchArgs s;
    SV_TRY(s.query, py::arg("query", py_convert::to_utf8_view(v[0])));
    // An omitted argument arrives as a null pointer and an explicit None as Py_None; both leave
    // has_embedding false, so query_of gives the index a null embedding.
    s.has_embedding = v[1] != nullptr && v[1] != Py_None;
    if (s.has_embedding) {
        SV_TRY(s.embedding, py::arg("query_embedding", py_convert::to_f32_vec(v[1])));
    }
    SV_TRY(s.n, count_arg("n", v[2], 5));
    SV_TRY(s.rrf_k, count_arg("rrf_k", v[3], 60));
    SV_TRY(s.bm25_candidates, count_arg("bm25_candidates", v[4], 100));
    return s;
}

constexpr py::Param p_search[] = {{"query"},
                                  {"query_embedding", py::positional_or_keyword, true},
                                  {"n", py::positional_or_keyword, true},
                                  {"rrf_k", py::positional_or_keyword, true},
                                  {"bm25_candidates", py::positional_or_keyword, true}};
// The extra parameter sits at index 5, where run_search<6> reads it as the allowed mask.
constexpr py::Param p_search_filtered[] = {{"query"},
                                           {"query_embedding", py::positional_or_keyword, true},
                                           {"n", py::positional_or_keyword, true},
                                           {"rrf_k", py::positional_or_keyword, true},
                                           {"bm25_candidates", py::positional_or_keyword, true},
                                           {"allowed", py::positional_or_keyword, true}};
// filter_json is read from index 5 and sort_keys from index 6 by search_filtered_sorted.
constexpr py::Param p_search_sorted[] = {{"query"},
                                         {"query_embedding", py::positional_or_keyword, true},
                                         {"n", py::positional_or_keyword, true},
                                         {"rrf_k", py::positional_or_keyword, true},
                                         {"bm25_candidates", py::positional_or_keyword, true},
                                         {"filter_json", py::positional_or_keyword, true},
                                         {"sort_keys", py::positional_or_keyword, true}};
constexpr py::Param p_json_strings[] = {{"json_strings"}};
constexpr py::Param p_filter_json[] = {{"filter_json"}};
// Bound in this order by construct, which reads a[0] to a[3]; k1 and b default there to 1.5 and
// 0.75.
constexpr py::Param p_new[] = {{"corpus"},
                               {"embeddings", py::positional_or_keyword, true},
                               {"k1", py::positional_or_keyword, true},
                               {"b", py::positional_or_keyword, true}};

constexpr py::Signature sig_search{"search", p_search};
constexpr py::Signature sig_search_filtered{"search_filtered", p_search_filtered};
constexpr py::Signature sig_search_sorted{"search_filtered_sorted", p_search_sorted};
constexpr py::Signature sig_set_metadata{"set_metadata_json", p_json_strings};
constexpr py::Signature sig_mask{"evaluate_filter_mask", p_filter_json};
constexpr py::Signature sig_new{"HybridSearchIndex", p_new};

// N picks the parameter list: 5 for search, 6 for search_filtered, whose sixth argument is the
// optional allowed mask. Steps run in order: bind the arguments, find the index, take a shared
// borrow held until return (set_metadata_json alone takes the exclusive kind), then convert the
// arguments.
template <size_t N>
py::Result<py::Ref> run_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               const py::Signature& sig) {
    py::Args<N> a;
    SV_CHECK(sig.bind(args, nargs, kwnames, a));
    SV_TRY(HybridIndex * index, record(self));
    SV_TRY(auto borrow, Object::of(self)->borrow.shared());
    SV_TRY(SearchArgs s, search_args(a.v));
    // Stays empty when N is 5 or allowed is omitted, which gives the search a null allowed
    // pointer.
    std::optional<std::vector<uint8_t>> allowed;
    if constexpr (N == 6) {
        SV_TRY(allowed, py::optional_arg("allowed", a[5], py_convert::to_mask));
    }
    HybridQuery q = s.query_of();
    // Points into the local optional, which lives until the search below has returned.
    q.allowed = allowed ? &*allowed : nullptr;
    std::vector<ScoredIndex> rows;
    std::string error;
    // The index reports failure through its return value and a message, raised here as ValueError.
    if (!index->search(q, rows, error)) return py::Error::value_error(error);
    // Each row's document index is looked up in the corpus to build the returned list.
    return py_convert::doc_score_list(index->corpus(), rows);
}

// py::entry turns the lambda's Result into the PyObject* a fastcall method returns.
PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&] { return run_search<5>(self, args, nargs, kwnames, sig_search); });
}

PyObject* search_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&] { return run_search<6>(self, args, nargs, kwnames, sig_search_filtered); });
}

// Each item must be a 2-tuple of a str path and a bool; for [("price", True), ("name", False)]
// this yields two SortKeys in list order. An allocation failure is caught and returned as
// MemoryError, since the function is noexcept.
py::Result<std::vector<SortKey>> sort_keys_arg(PyObject* obj) noexcept {
    try {
        std::vector<SortKey> keys;
        SV_CHECK(py::arg("sort_keys", py_convert::for_each_item(obj, [&](PyObject* item) -> py::Status {
            SV_TRY(auto pair, py::to_tuple<2>(item));
            SV_TRY(std::string path, py::to_utf8(pair[0]));
            SV_TRY(bool reverse, py::to_bool(pair[1]));
            keys.push_back(SortKey{std::move(path), reverse});
            return py::ok();
        })));
        return keys;
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    }
}

// Same prelude as run_search, then two more optional arguments: a filter text passed as a null
// pointer when absent, and sort keys left empty when not given.
PyObject* search_filtered_sorted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<7> a;
        SV_CHECK(sig_search_sorted.bind(args, nargs, kwnames, a));
        SV_TRY(HybridIndex * index, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        SV_TRY(SearchArgs s, search_args(a.v));
        SV_TRY(std::optional<std::string> filter, py::optional_arg("filter_json", a[5], py::to_utf8));
        std::vector<SortKey> keys;
        if (a.given(6)) {
            SV_TRY(keys, sort_keys_arg(a[6]));
        }
        std::vector<ScoredIndex> rows;
        std::string error;
        if (!index->search_filtered_sorted(s.query_of(), filter ? &*filter : nullptr, keys, rows, error))
            return py::Error::value_error(error);
        return py_convert::doc_score_list(index->corpus(), rows);
    });
}

// Replaces the metadata with one JSON text per document, under an exclusive borrow since it
// changes the index that the searches read under shared ones.
PyObject* set_metadata_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<1> a;
        SV_CHECK(sig_set_metadata.bind(args, nargs, kwnames, a));
        SV_TRY(HybridIndex * index, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.exclusive());
        // Holds the objects that the string views in texts point into, alive until the method
        // returns.
        std::vector<py::Ref> keep;
        SV_TRY(std::vector<std::string_view> texts, py::arg("json_strings", py_convert::to_str_views(a[0], keep)));
        // With 3 documents and 2 strings this raises "metadata length (2) must match corpus length
        // (3)".
        if (texts.size() != index->num_docs()) {
            return py::Error::value_error("metadata length (" + std::to_string(texts.size()) +
                                          ") must match corpus length (" + std::to_string(index->num_docs()) + ")");
        }
        // The store is read whole before it replaces the old one, so an
        // interrupted read leaves the index as it was.
        std::string error;
        // read_metadata polls the same Interrupt; when interrupt.run returns a failed status,
        // SV_CHECK returns it before the index is touched.
        py::Interrupt interrupt;
        std::unique_ptr<Metadata> m;
        SV_CHECK(interrupt.run([&] { m = read_metadata(texts, error, interrupt); }));
        // A null store means the text did not parse; error carries the reader's message.
        if (!m) return py::Error::value_error("Failed to parse metadata JSON: " + error);
        // Shared by the index's copies; its count block is allocated here,
        // where running out of memory still leaves the index as it was.
        std::shared_ptr<const Metadata> shared = std::move(m);
        index->set_metadata(std::move(shared));
        // None is returned as a new reference taken on the singleton.
        return py::Ref::borrow(Py_None);
    });
}

// Returns one bool per document, in document order, for whether its metadata passes the filter;
// needs metadata already set.
PyObject* evaluate_filter_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<1> a;
        SV_CHECK(sig_mask.bind(args, nargs, kwnames, a));
        SV_TRY(HybridIndex * index, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        SV_TRY(std::string_view text, py::arg("filter_json", py_convert::to_utf8_view(a[0])));
        // Checked before the filter is parsed, so an index without metadata reports that even for
        // a malformed filter.
        if (!index->has_metadata()) return py::Error::value_error("No metadata set. Call set_metadata_json first.");
        Filter filter;
        std::string error;
        if (!parse_filter(text, filter, error)) return py::Error::value_error("Failed to parse filter JSON: " + error);
        const std::vector<uint8_t> mask = index->filter_mask(*filter.root);
#ifdef PYPY_VERSION
        return cabi::pypy_bool_list(mask.data(), mask.size());
#else
        // PyList_New leaves the slots empty and PyList_SET_ITEM steals a reference, so each shared
        // True or False is incremented first.
        SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(mask.size()))));
        for (size_t i = 0; i < mask.size(); ++i) {
            PyObject* b = mask[i] ? Py_True : Py_False;
            Py_INCREF(b);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
        }
        return list;
#endif
    });
}

// Declared ahead because restore_metadata needs the class, whose type cell is defined after the
// method tables.
py::Result<PyTypeObject*> type_of_index() noexcept;

// The state setter of a pickle that carries metadata: called as
// setter(index, json_strings), it is set_metadata_json. It is a method
// object bound to the class, which both interpreters pickle as
// getattr(HybridSearchIndex, "set_metadata_json"), so that loading finds the
// method itself (PyPy cannot pickle the method descriptor directly, nor a
// builtin function bound to a class). The bound function receives the class
// first.
PyObject* restore_metadata(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    // As a method bound to the class, the setter receives the class in args[0], the new index in
    // args[1] and the list of texts in args[2], so exactly three arguments are required.
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(PyTypeObject * type, type_of_index());
        if (nargs != 3 || !PyObject_TypeCheck(args[1], type)) {
            return py::Error::type_error("set_metadata_json() expects a HybridSearchIndex and a list of str");
        }
        // Forwards the list as the single positional argument with no keyword names, so the
        // restored index gets the same checks, borrow and length test as a direct call.
        PyObject* result = set_metadata_json(args[1], args + 2, 1, nullptr);
        if (result == nullptr) return py::Error::fetch();
        return py::Ref::steal(result);
    });
}

// The cast through void(*)(void) converts the fastcall function to the PyCFunction type the table
// holds; METH_FASTCALL without keywords matches restore_metadata's three parameters.
PyMethodDef restore_metadata_def = {"set_metadata_json",
                                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(restore_metadata)),
                                    METH_FASTCALL, nullptr};

// One JSON text per document that reads back into the stored value.
py::Result<py::Ref> metadata_texts(const Metadata& m) {
    // Slots are filled in order; if a step fails partway, the list Ref releases the partly filled
    // list, whose unset slots are still empty.
    SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(m.roots.size()))));
    std::string text;
    for (size_t i = 0; i < m.roots.size(); ++i) {
        text.clear();
        json::write(m.store.value(m.roots[i]), text);
        SV_TRY(py::Ref s, py::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict")));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

// Pickles as (type, (texts, embeddings, k1, b)), so loading calls the constructor again; with
// metadata the tuple grows to six items, and pickle calls the sixth, the state setter, with the
// new index and the state.
PyObject* reduce(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(HybridIndex * index, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        const Corpus& corpus = index->corpus();
        SV_TRY(py::Ref texts, py::check(PyList_New(static_cast<Py_ssize_t>(corpus.size()))));
        for (size_t i = 0; i < corpus.size(); ++i) {
            const std::string_view t = corpus[i];
            SV_TRY(py::Ref s, py::check(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict")));
            PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), s.release());
        }
        // None when there are no vectors, so construct takes the no-embedding path.
        py::Ref embeddings = py::Ref::borrow(Py_None);
        if (index->has_vectors()) {
            const size_t dim = index->dim();
            // Row-major: element k of row i is at i * dim + k, so with dim 3, row 2's element 1 is
            // data[7].
            const std::vector<float>& data = index->embeddings();
            SV_TRY(embeddings, py::check(PyList_New(static_cast<Py_ssize_t>(corpus.size()))));
            for (size_t i = 0; i < corpus.size(); ++i) {
                SV_TRY(py::Ref row, py::check(PyList_New(static_cast<Py_ssize_t>(dim))));
                for (size_t k = 0; k < dim; ++k) {
                    PyObject* f = PyFloat_FromDouble(static_cast<double>(data[i * dim + k]));
                    // On failure the row and outer list Refs release what was built so far.
                    if (f == nullptr) return py::Error::fetch();
                    PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(k), f);
                }
                PyList_SET_ITEM(embeddings.get(), static_cast<Py_ssize_t>(i), row.release());
            }
        }
        // Stored so the rebuilt index scores with the same BM25 parameters rather than the
        // constructor defaults.
        SV_TRY(py::Ref k1, py::check(PyFloat_FromDouble(index->k1())));
        SV_TRY(py::Ref b, py::check(PyFloat_FromDouble(index->b())));
        SV_TRY(py::Ref args, py::check(PyTuple_Pack(4, texts.get(), embeddings.get(), k1.get(), b.get())));
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
        if (!index->has_metadata()) return py::check(PyTuple_Pack(2, type, args.get()));
        // The metadata travels as the state, restored by set_metadata_json.
        SV_TRY(py::Ref state, metadata_texts(*index->metadata()));
        SV_TRY(py::Ref function, py::check(PyCFunction_NewEx(&restore_metadata_def, nullptr, nullptr)));
        SV_TRY(py::Ref setter, py::check(PyMethod_New(function.get(), type)));
        // The two Nones fill the list-items and dict-items places that come before the state
        // setter in a reduce tuple.
        return py::check(PyTuple_Pack(6, type, args.get(), state.get(), Py_None, Py_None, setter.get()));
    });
}

// copy.copy and copy.deepcopy: a new index with the same parts (metadata
// included), which it shares with this one (see HybridIndex's copy). The
// index holds no Python object, so the deep copy is the same; `memo` has
// nothing to record. (The copy module does not take the state setter of the
// reduce value, so without these it failed on an index with metadata.)
PyObject* copy_index(PyObject* self, PyObject*) noexcept {
    // The new index is a copy of this one made under the shared borrow, wrapped in a fresh object
    // of the same type; the memo argument passed for deepcopy is ignored.
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(HybridIndex * index, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        State state{std::make_unique<HybridIndex>(*index)};
        return Object::create(Py_TYPE(self), std::move(state));
    });
}

// The read-only properties share the method prelude: find the index, hold a shared borrow, then
// call f on a const reference.
template <class F>
PyObject* getter(PyObject* self, F&& f) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(HybridIndex * index, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        return f(*index);
    });
}

PyObject* get_num_docs(PyObject* self, void*) noexcept {
    return getter(self, [](const HybridIndex& i) { return py::check(PyLong_FromSize_t(i.num_docs())); });
}
PyObject* get_has_vectors(PyObject* self, void*) noexcept {
    // The bool singletons are returned through new references.
    return getter(self, [](const HybridIndex& i) { return py::Result<py::Ref>(py::Ref::borrow(i.has_vectors() ? Py_True : Py_False)); });
}
PyObject* get_dim(PyObject* self, void*) noexcept {
    return getter(self, [](const HybridIndex& i) { return py::check(PyLong_FromSize_t(i.dim())); });
}
PyObject* get_has_metadata(PyObject* self, void*) noexcept {
    return getter(self, [](const HybridIndex& i) { return py::Result<py::Ref>(py::Ref::borrow(i.has_metadata() ? Py_True : Py_False)); });
}

// Called from tp_new with a tuple and dict, not fastcall; the embedding checks run before the
// index is built so a mismatch costs no indexing work.
py::Result<py::Ref> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    py::Args<4> a;
    SV_CHECK(py::bind_new_args(sig_new, args, kwargs, a));
    SV_TRY(CorpusPtr corpus, py::arg("corpus", py_convert::to_corpus(a[0])));
    dense::Rows rows;
    // Omitted or None embeddings leave dim 0 and embeddings empty.
    const bool has_rows = a[1] != nullptr && a[1] != Py_None;
    if (has_rows) {
        SV_TRY(rows, py::arg("embeddings", py_convert::to_rows(a[1])));
    }
    SV_TRY(double k1, float_arg("k1", a[2], 1.5));
    SV_TRY(double b, float_arg("b", a[3], 0.75));
    size_t dim = 0;
    std::optional<std::vector<float>> embeddings;
    if (has_rows) {
        const size_t n = rows.size();
        // For 3 documents and 2 rows this raises "embeddings length (2) must match corpus length
        // (3)".
        if (n != corpus->size()) {
            return py::Error::value_error("embeddings length (" + std::to_string(n) + ") must match corpus length (" +
                                          std::to_string(corpus->size()) + ")");
        }
        // The first row sets the width; for rows [[1, 2], [3, 4, 5]] the loop raises "embedding 1
        // has 3 dims, expected 2". An empty corpus gives dim 0.
        dim = n == 0 ? 0 : rows.length(0);
        for (size_t i = 0; i < n; ++i) {
            if (rows.length(i) != dim) {
                return py::Error::value_error("embedding " + std::to_string(i) + " has " +
                                              std::to_string(rows.length(i)) + " dims, expected " +
                                              std::to_string(dim));
            }
        }
        // All rows have length dim: the block is already one contiguous
        // row-major matrix.
        embeddings = std::move(rows.data);
    }
    // The constructor polls this Interrupt; when run returns a failed status, SV_CHECK returns
    // before any Python object is created.
    py::Interrupt interrupt;
    std::unique_ptr<HybridIndex> index;
    SV_CHECK(interrupt.run(
        [&] { index = std::make_unique<HybridIndex>(std::move(corpus), std::move(embeddings), dim, k1, b, interrupt); }));
    State state{std::move(index)};
    return Object::create(type, std::move(state));
}

// All construction happens in tp_new; the slot table defines no tp_init.
PyObject* hybrid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::entry([&] { return construct(type, args, kwargs); });
}

// Shared parameter text, appended only to the docstring of search.
#define SEARCH_PARAMS                                                                  \
    "Parameters\n----------\n"                                                         \
    "query : str\n    Text query.\n"                                                   \
    "query_embedding : list[float] | None\n"                                           \
    "    Dense embedding for the query. If None, falls back to 2-way RRF.\n"           \
    "n : int\n    Number of results to return.\n"                                      \
    "rrf_k : int\n"                                                                    \
    "    RRF smoothing constant (default 60), from Cormack, Clarke and Buettcher,\n"   \
    "    \"Reciprocal Rank Fusion outperforms Condorcet and individual Rank Learning\n" \
    "    Methods\" (SIGIR 2009).\n"                                                    \
    "bm25_candidates : int\n"                                                          \
    "    Number of BM25 candidates to pre-filter before fuzzy+dense scoring.\n"        \
    "    This is the key to million-scale performance.\n"

// Each docstring's first line, ending in "--" and a blank line, is the text signature CPython
// exposes to inspect. __copy__ and __deepcopy__ share copy_index, which ignores its second
// argument.
PyMethodDef methods[] = {
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(search)), METH_FASTCALL | METH_KEYWORDS,
     "search($self, query, query_embedding=None, n=5, rrf_k=60, bm25_candidates=100)\n--\n\n"
     "3-way hybrid search: BM25 + Fuzzy + Dense via Reciprocal Rank Fusion.\n\n" SEARCH_PARAMS},
    {"search_filtered", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(search_filtered)),
     METH_FASTCALL | METH_KEYWORDS,
     "search_filtered($self, query, query_embedding=None, n=5, rrf_k=60, bm25_candidates=100, allowed=None)\n--\n\n"
     "3-way hybrid search with an optional allowed mask."},
    {"set_metadata_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(set_metadata_json)),
     METH_FASTCALL | METH_KEYWORDS,
     "set_metadata_json($self, json_strings)\n--\n\n"
     "Set per-document metadata as JSON strings for fast native filter evaluation.\n\n"
     "Parameters\n----------\n"
     "json_strings : list[str]\n    JSON-serialised metadata dicts, one per document.\n"},
    {"evaluate_filter_mask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(evaluate_filter_mask)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate_filter_mask($self, filter_json)\n--\n\n"
     "Evaluate a JSON filter expression against stored metadata and return a boolean mask.\n\n"
     "Parameters\n----------\n"
     "filter_json : str\n    JSON-serialised filter expression.\n\n"
     "Returns\n-------\n"
     "list[bool]\n    True for documents that pass the filter.\n"},
    {"search_filtered_sorted", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(search_filtered_sorted)),
     METH_FASTCALL | METH_KEYWORDS,
     "search_filtered_sorted($self, query, query_embedding=None, n=5, rrf_k=60, bm25_candidates=100, "
     "filter_json=None, sort_keys=None)\n--\n\n"
     "Filter, hybrid search and sort by metadata, combined in a single native call.\n\n"
     "Parameters\n----------\n"
     "query : str\n"
     "query_embedding : list[float] | None\n"
     "n : int\n"
     "rrf_k : int\n"
     "bm25_candidates : int\n"
     "filter_json : str | None\n    JSON-serialized filter expression.\n"
     "sort_keys : list[(str, bool)] | None\n    List of (attribute_path, reverse) pairs for sorting.\n"},
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"__copy__", copy_index, METH_NOARGS, "__copy__($self)\n--\n\nA copy of the index, metadata included."},
    {"__deepcopy__", copy_index, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\nA copy of the index, metadata included (it holds no Python objects)."},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a null setter, so all four properties are read-only.
PyGetSetDef getset[] = {
    {"num_docs", get_num_docs, nullptr, "Number of documents in the index.", nullptr},
    {"has_vectors", get_has_vectors, nullptr, "Whether the index has dense vector embeddings.", nullptr},
    {"dim", get_dim, nullptr, "Embedding dimensionality (0 if no embeddings).", nullptr},
    {"has_metadata", get_has_metadata, nullptr, "Whether the index holds native metadata for fast filtering.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "HybridSearchIndex(corpus, embeddings=None, k1=1.5, b=0.75)\n--\n\n"
                    "Hybrid search index combining BM25 text retrieval, fuzzy string matching,\n"
                    "and dense vector (embedding) similarity via 3-way Reciprocal Rank Fusion.\n\n"
                    "The work runs in native code, large candidate sets on the worker pool, while the\n"
                    "calling thread keeps the interpreter lock.\n"
                    "Designed for million-scale corpora.")},
    {Py_tp_new, reinterpret_cast<void*>(hybrid_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Object::dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, so Py_TYPE(self) is always this
// type.
PyType_Spec spec = {"_sorvane.HybridSearchIndex", sizeof(Object), 0, Py_TPFLAGS_DEFAULT, slots};
// Holds the type made from spec; type_of_index and hybrid_search_index_type both return it through
// get.
py::TypeCell cell{&spec};

// Defined here, after the cell it reads, to fill the declaration made above restore_metadata.
py::Result<PyTypeObject*> type_of_index() noexcept { return cell.get(); }

}  // namespace

py::Result<PyTypeObject*> hybrid_search_index_type() noexcept { return cell.get(); }

}  // namespace search
