// The four BM25 classes at the Python boundary: they share one instance
// layout (a BM25Core behind a shared pointer, so the record can be handed on
// without copying) and one set of entry functions; they differ in their
// constructors' parameters, their docstrings, and in `__reduce__`, which only
// BM25Index has.
//
// Every method holds a shared borrow of the instance. The calling thread
// keeps the interpreter lock throughout; parallel loops read only the index
// and UTF-8 views of strings the call holds references to.
#include "bm25/bm25_py.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bm25/bm25.hpp"
#include "bm25/convert_py.hpp"
#include "bm25/ranking.hpp"
#include "cabi/number_lists_py.hpp"
#include "parallel/pool.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/native_class.hpp"
#include "py/types.hpp"

namespace search {
namespace {

// The only per-instance data. The pointer is to a const core, so no method can change the index
// after construction. A null pointer marks an instance that never went through bm25_new, and
// record() rejects it.
struct State {
    std::shared_ptr<const BM25Core> core;
};
using Object = py::Instance<State>;

// ---- argument conversion ----

using py::to_utf8_view;

// None or absent: no mask.
py::Result<std::optional<std::vector<uint8_t>>> mask_arg(PyObject* obj) noexcept {
    // Callers test the returned optional to choose between the plain and masked scoring paths. An
    // engaged optional holds one byte per allowed-flag, which is then wrapped in a Mask.
    return py::optional_arg("allowed", obj, py::to_mask);
}

// ---- results ----

// Most documents of a large corpus score zero: those entries share one float
// object per sign of zero (floats are immutable) instead of one each.
// Under PyPy the list is built by PyPy (cabi/number_lists_py.hpp).
py::Result<py::Ref> float_list(const std::vector<double>& v) noexcept {
#ifdef PYPY_VERSION
    return cabi::pypy_list(v.data(), v.size());
#else
    // PyList_New leaves every slot NULL. If the loop returns early, the Ref drops a partly filled
    // list, and list deallocation skips the NULL slots.
    SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    // The two shared zero objects are created up front, even when v has no zeros. A failure here
    // fails the whole call.
    SV_TRY(py::Ref zero, py::check(PyFloat_FromDouble(0.0)));
    SV_TRY(py::Ref neg_zero, py::check(PyFloat_FromDouble(-0.0)));
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* f;
        // `== 0.0` matches both +0.0 and -0.0. signbit then picks the object with the matching
        // sign, so a -0.0 score comes back to Python as -0.0.
        if (v[i] == 0.0) {
            f = std::signbit(v[i]) ? neg_zero.get() : zero.get();
            // PyList_SET_ITEM steals one reference per slot, so each reuse of a shared zero needs
            // its own incref. The local Refs release their original references on return.
            Py_INCREF(f);
        } else {
            f = PyFloat_FromDouble(v[i]);
            // Returning here drops the partly filled list through its Ref, together with every
            // float already stored in it.
            if (f == nullptr) return py::Error::fetch();
        }
        // There is no bounds check, which is sound only because i < v.size(), the length the list
        // was created with.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    return list;
#endif
}

using py_convert::doc_score_list;
using py_convert::str_of;

// ---- methods ----

// The record of an instance. An instance made without the constructor (by
// object.__new__ where the interpreter allows it) has none.
py::Result<const BM25Core*> record(PyObject* self) noexcept {
    // Object::of reinterprets self as the instance layout. This holds only for instances of the
    // four types built from the specs below.
    const BM25Core* core = Object::of(self)->value.core.get();
    if (core == nullptr) return py::Error::type_error("the index was not initialised by its constructor");
    return core;
}

// BM25L, BM25Plus and BM25T keep no pickle state: refuse at pickling time
// rather than leave an instance without its record at unpickling time.
PyObject* refuse_reduce(PyObject* self, PyObject*) noexcept {
    // The error names the instance's own type, so a BM25Plus instance reports "cannot pickle
    // 'BM25Plus' object".
    return py::entry([&]() -> py::Result<py::Ref> {
        return py::Error::type_error(std::string("cannot pickle '") + py::short_type_name(self) + "' object");
    });
}

// The common frame of a method: bind the arguments, borrow the instance,
// run the body with the record.
template <size_t N, class Body>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const py::Signature& sig,
                 Body&& body) noexcept {
    // Arguments are bound before the record is checked. A bad call on an uninitialised instance
    // therefore reports the argument error first.
    return py::entry([&]() -> py::Result<py::Ref> {
        py::Args<N> a;
        SV_CHECK(sig.bind(args, nargs, kwnames, a));
        SV_TRY(const BM25Core* core, record(self));
        // The borrow is a named local, so it is held until body has produced its result and the
        // lambda returns. If the shared borrow can't be taken, the call fails before body runs.
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        return body(*core, a);
    });
}

// Entries with a third field of true may be omitted. Their slot in py::Args then stays absent, and
// the body supplies the default through count_arg, float_arg or mask_arg. Entries without it are
// required.
constexpr py::Param p_query[] = {{"query"}};
constexpr py::Param p_query_allowed[] = {{"query"}, {"allowed", py::positional_or_keyword, true}};
constexpr py::Param p_query_n[] = {{"query"}, {"n", py::positional_or_keyword, true}};
constexpr py::Param p_query_n_allowed[] = {
    {"query"}, {"n", py::positional_or_keyword, true}, {"allowed", py::positional_or_keyword, true}};
constexpr py::Param p_queries[] = {{"queries"}};
constexpr py::Param p_doc_idx[] = {{"doc_idx"}};
constexpr py::Param p_query_doc_idx[] = {{"query"}, {"doc_idx"}};

using py::count_arg;
using py::float_arg;

PyObject* get_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_scores", p_query};
    return method<1>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<1>& a) -> py::Result<py::Ref> {
        // The view points into the UTF-8 data of the query str. The caller's argument vector keeps
        // that object alive for the whole call.
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        return float_list(core.get_scores(q));
    });
}

PyObject* get_scores_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_scores_filtered", p_query_allowed};
    return method<2>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<2>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        SV_TRY(auto mask, mask_arg(a[1]));
        // Scoring covers every document first. The mask is applied afterwards and sets disallowed
        // documents to 0.0, as the docstring describes.
        std::vector<double> s = core.get_scores(q);
        if (mask) {
            const Mask m(*mask);
            BM25Core::apply_mask(s, &m);
        }
        return float_list(s);
    });
}

PyObject* get_top_n(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_top_n", p_query_n};
    return method<2>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<2>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        // When n is omitted, count_arg uses 5, so get_top_n(q) returns at most five (document,
        // score) pairs.
        SV_TRY(uint64_t n, count_arg("n", a[1], 5));
        return doc_score_list(core.corpus(), core.top_n(q, n));
    });
}

PyObject* get_top_n_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_top_n_filtered", p_query_n_allowed};
    return method<3>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<3>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        SV_TRY(uint64_t n, count_arg("n", a[1], 5));
        SV_TRY(auto mask, mask_arg(a[2]));
        // With no mask, the unfiltered top_n overload is used, so passing allowed=None costs
        // nothing beyond the plain call.
        if (!mask) return doc_score_list(core.corpus(), core.top_n(q, n));
        const Mask m(*mask);
        return doc_score_list(core.corpus(), core.top_n(q, n, &m));
    });
}

PyObject* get_batch_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_batch_scores", p_queries};
    return method<1>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<1>& a) -> py::Result<py::Ref> {
        // to_str_views may create objects to take views from, and keep holds their references.
        // keep must outlive queries, because the views point into those objects.
        std::vector<py::Ref> keep;
        SV_TRY(auto queries, py::arg("queries", py::to_str_views(a[0], keep)));
        // n_docs is read once, before any worker starts, so every row gets the same length.
        const size_t n_docs = core.num_docs();
        // Each query gets its own slot up front, so parallel tasks write to disjoint vectors and
        // never resize the outer vector.
        std::vector<std::vector<double>> out(queries.size());
        py::Interrupt interrupt;
        // The interpreter lock stays with this thread. Workers only read core and the string
        // views, and the interrupt object lets them stop early; a stop surfaces here as the failed
        // status that SV_CHECK returns.
        SV_CHECK(interrupt.run([&] {
            parallel::for_each_index(queries.size(), 1, 2, interrupt, 1, [&](size_t i) {
                // Each row is sized inside its own task, so the allocations run in parallel with
                // the scoring.
                out[i].resize(n_docs);
                // prepare turns the query text into what scores consumes. scores fills out[i] with
                // one score per document and is also given the interrupt.
                core.scores(core.prepare(queries[i]), out[i], interrupt);
            });
        }));
#ifdef PYPY_VERSION
        SV_TRY(py::Ref list, cabi::pypy_new_list(out.size()));
#else
        SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(out.size()))));
#endif
        for (size_t i = 0; i < out.size(); ++i) {
            // Polling between rows lets a long conversion of a large batch be interrupted, not
            // only the parallel scoring.
            SV_CHECK(interrupt.poll());
#ifdef PYPY_VERSION
            SV_CHECK(cabi::pypy_append_unpacked(list.get(), out[i].data(), out[i].size()));
#else
            SV_TRY(py::Ref row, float_list(out[i]));
            // release hands the row's reference to the list slot, which steals it. Without
            // release, the Ref would drop it and leave a dangling slot.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
#endif
            // Swapping with an empty vector frees the row's doubles as soon as they are converted.
            // Peak memory is then roughly the raw rows plus one row in both forms, rather than
            // every row held twice.
            std::vector<double>().swap(out[i]);
        }
        return list;
    });
}

constexpr py::Param p_fuzzy[] = {{"query"},
                                  {"n", py::positional_or_keyword, true},
                                  {"bm25_candidates", py::positional_or_keyword, true},
                                  {"fuzzy_weight", py::positional_or_keyword, true}};
constexpr py::Param p_rrf[] = {{"query"},
                                {"n", py::positional_or_keyword, true},
                                {"bm25_candidates", py::positional_or_keyword, true},
                                {"rrf_k", py::positional_or_keyword, true},
                                {"allowed", py::positional_or_keyword, true}};
// Both parameters are required. fuzzy_only reads n with to_u64 and has no default.
constexpr py::Param p_fuzzy_only[] = {{"query"}, {"n"}};
constexpr py::Param p_phrase[] = {{"query"},
                                   {"n", py::positional_or_keyword, true},
                                   {"proximity_window", py::positional_or_keyword, true},
                                   {"phrase_boost", py::positional_or_keyword, true}};

PyObject* get_top_n_fuzzy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_top_n_fuzzy", p_fuzzy};
    return method<4>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<4>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        SV_TRY(uint64_t n, count_arg("n", a[1], 5));
        // The candidate pool defaults to 50 here, while the RRF methods default to 100.
        SV_TRY(uint64_t pool, count_arg("bm25_candidates", a[2], 50));
        SV_TRY(double weight, float_arg("fuzzy_weight", a[3], 0.3));
        return doc_score_list(core.corpus(), top_n_fuzzy(core, q, n, pool, weight));
    });
}

template <bool Filtered>
PyObject* get_top_n_rrf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The unfiltered variant binds against only the first four parameters, so passing `allowed` to
    // get_top_n_rrf is rejected as an unknown argument.
    static constexpr py::Param p_rrf4[] = {p_rrf[0], p_rrf[1], p_rrf[2], p_rrf[3]};
    static constexpr py::Signature sig = Filtered ? py::Signature{"get_top_n_rrf_filtered", p_rrf}
                                                  : py::Signature{"get_top_n_rrf", p_rrf4};
    // Args<5> is used for both variants. In the unfiltered one a[4] is never bound and stays
    // absent, so mask_arg yields no mask and the nullptr branch runs.
    return method<5>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<5>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        SV_TRY(uint64_t n, count_arg("n", a[1], 5));
        SV_TRY(uint64_t pool, count_arg("bm25_candidates", a[2], 100));
        SV_TRY(uint64_t k, count_arg("rrf_k", a[3], 60));
        SV_TRY(auto mask, mask_arg(a[4]));
        if (!mask) return doc_score_list(core.corpus(), top_n_rrf(core, q, n, pool, k, nullptr));
        const Mask m(*mask);
        return doc_score_list(core.corpus(), top_n_rrf(core, q, n, pool, k, &m));
    });
}

PyObject* fuzzy_only_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"fuzzy_only", p_fuzzy_only};
    return method<2>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<2>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        SV_TRY(uint64_t n, py::arg("n", py::to_u64(a[1])));
        // Ranking uses only the corpus texts, not the BM25 index. Here n is the only count.
        return doc_score_list(core.corpus(), fuzzy_only(core.corpus(), q, n));
    });
}

PyObject* get_top_n_phrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_top_n_phrase", p_phrase};
    return method<4>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<4>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        SV_TRY(uint64_t n, count_arg("n", a[1], 5));
        SV_TRY(uint64_t window, count_arg("proximity_window", a[2], 3));
        SV_TRY(double boost, float_arg("phrase_boost", a[3], 2.0));
        return doc_score_list(core.corpus(), top_n_phrase(core, q, n, window, boost));
    });
}

PyObject* get_idf_map(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(const BM25Core* rec, record(self));
        // This is a METH_NOARGS method, so it does not go through the method() frame. It repeats
        // the same order itself: record first, then the borrow held until the dict is built.
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        const BM25Core& core = *rec;
        SV_TRY(py::Ref dict, py::check(PyDict_New()));
        // Term ids run densely from 0 to num_terms()-1, and each id becomes one key mapped to its
        // idf.
        for (uint32_t t = 0; t < core.num_terms(); ++t) {
            SV_TRY(py::Ref key, str_of(core.term(t)));
            SV_TRY(py::Ref value, py::check(PyFloat_FromDouble(core.idf(t))));
            // PyDict_SetItem does not steal, so key and value drop their own references at the end
            // of each iteration.
            if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return py::Error::fetch();
        }
        return dict;
    });
}

// The function is noexcept, but building the message with std::string can throw. The catch turns
// that into a Python error instead of terminating. Example: doc_idx 3 on a 3-document corpus gives
// IndexError "doc_idx 3 out of range (corpus has 3 docs)".
py::Status check_doc(const BM25Core& core, uint64_t doc) noexcept {
    if (doc < core.num_docs()) return py::ok();
    try {
        return py::Error::index_error("doc_idx " + std::to_string(doc) + " out of range (corpus has " +
                                      std::to_string(core.num_docs()) + " docs)");
    } catch (...) {
        return py::Error::from_native();
    }
}

PyObject* get_document_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"get_document_vector", p_doc_idx};
    return method<1>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<1>& a) -> py::Result<py::Ref> {
        // to_u64 accepts only non-negative integers, and check_doc bounds the value by num_docs().
        // After that check, the narrowing to size_t is lossless.
        SV_TRY(uint64_t doc, py::arg("doc_idx", py::to_u64(a[0])));
        SV_CHECK(check_doc(core, doc));
        SV_TRY(py::Ref dict, py::check(PyDict_New()));
        // Each entry pairs a term id with that document's weight for it. The id is turned back
        // into its text for the dict key.
        for (const auto& [t, w] : core.document_vector(static_cast<size_t>(doc))) {
            SV_TRY(py::Ref key, str_of(core.term(t)));
            SV_TRY(py::Ref value, py::check(PyFloat_FromDouble(w)));
            if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return py::Error::fetch();
        }
        return dict;
    });
}

PyObject* explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr py::Signature sig{"explain", p_query_doc_idx};
    return method<2>(self, args, nargs, kwnames, sig, [](const BM25Core& core, py::Args<2>& a) -> py::Result<py::Ref> {
        SV_TRY(std::string_view q, py::arg("query", to_utf8_view(a[0])));
        SV_TRY(uint64_t doc, py::arg("doc_idx", py::to_u64(a[1])));
        SV_CHECK(check_doc(core, doc));
        // Each row yields a 4-tuple (term, idf, tf_norm, score) in the order explain returns them.
        const auto rows = core.explain(q, static_cast<size_t>(doc));
        SV_TRY(py::Ref list, py::check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto& r = rows[i];
            SV_TRY(py::Ref term, str_of(r.term));
            // "O" takes a new reference to term, so the term Ref still releases its own.
            SV_TRY(py::Ref row, py::check(Py_BuildValue("(Oddd)", term.get(), r.idf, r.tf_norm, r.score)));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
        }
        return list;
    });
}

// Registered only for BM25Index. Unpickling calls type(texts, k1, b, normalize) positionally,
// which matches that class's parameter order corpus, k1, b, normalize.
PyObject* reduce(PyObject* self, PyObject*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(const BM25Core* rec, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        const BM25Core& core = *rec;
        const Corpus& corpus = core.corpus();
        // The corpus texts are copied into a new list of str. Unpickling rebuilds the index from
        // them rather than from stored index data.
        SV_TRY(py::Ref texts, py::check(PyList_New(static_cast<Py_ssize_t>(corpus.size()))));
        for (size_t i = 0; i < corpus.size(); ++i) {
            SV_TRY(py::Ref s, str_of(corpus[i]));
            PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), s.release());
        }
        // Py_TYPE(self) is passed as the callable, so an instance is rebuilt as the same type.
        // normalize is sent as the Py_True or Py_False singleton, whose reference "O" increments.
        return py::check(Py_BuildValue("(O(OddO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), texts.get(),
                                       core.params().k1, core.params().b,
                                       core.params().normalize ? Py_True : Py_False));
    });
}

// This is a getter with no setter (see the getset tables), so num_docs is read-only. It checks the
// record and takes the borrow the same way the methods do.
PyObject* get_num_docs(PyObject* self, void*) noexcept {
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(const BM25Core* core, record(self));
        SV_TRY(auto borrow, Object::of(self)->borrow.shared());
        return py::check(PyLong_FromSize_t(core->num_docs()));
    });
}

// ---- constructors ----

template <Variant V>
struct Ctor;
template <>
struct Ctor<Variant::okapi> {
    // The order corpus, k1, b, normalize is also the tuple order that reduce emits. Changing one
    // means changing the other.
    static constexpr py::Param params[] = {{"corpus"},
                                           {"k1", py::positional_or_keyword, true},
                                           {"b", py::positional_or_keyword, true},
                                           {"normalize", py::positional_or_keyword, true}};
    static constexpr const char* name = "BM25Index";
    static constexpr bool has_delta = false;
    static constexpr double delta = 0.0;
};
template <>
struct Ctor<Variant::t> {
    // BM25T shares the okapi parameter list by reference, so it accepts exactly the same
    // arguments.
    static constexpr auto& params = Ctor<Variant::okapi>::params;
    static constexpr const char* name = "BM25T";
    static constexpr bool has_delta = false;
    static constexpr double delta = 0.0;
};
// delta sits between b and normalize, so for BM25L and BM25Plus a positional normalize is the
// fifth argument, not the fourth.
constexpr py::Param delta_params[] = {{"corpus"},
                                      {"k1", py::positional_or_keyword, true},
                                      {"b", py::positional_or_keyword, true},
                                      {"delta", py::positional_or_keyword, true},
                                      {"normalize", py::positional_or_keyword, true}};
template <>
struct Ctor<Variant::l> {
    static constexpr auto& params = delta_params;
    static constexpr const char* name = "BM25L";
    static constexpr bool has_delta = true;
    // This default is used both when delta is omitted and as the initial p.delta.
    static constexpr double delta = scheme::L::default_delta;
};
template <>
struct Ctor<Variant::plus> {
    static constexpr auto& params = delta_params;
    static constexpr const char* name = "BM25Plus";
    static constexpr bool has_delta = true;
    static constexpr double delta = scheme::Plus::default_delta;
};

template <Variant V>
PyObject* bm25_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using C = Ctor<V>;
    return py::entry([&]() -> py::Result<py::Ref> {
        static constexpr py::Signature sig{C::name, C::params};
        // n equals the number of entries in C::params: 5 with delta, 4 without.
        constexpr size_t n = C::has_delta ? 5 : 4;
        py::Args<n> a;
        SV_CHECK(py::bind_new_args(sig, args, kwargs, a));
        Params p;
        p.variant = V;
        SV_TRY(auto corpus, py::arg("corpus", py_convert::to_corpus(a[0])));
        SV_TRY(p.k1, float_arg("k1", a[1], 1.5));
        SV_TRY(p.b, float_arg("b", a[2], 0.75));
        // next is the index of normalize: 3 without delta, 4 with it.
        size_t next = 3;
        // Variants without a delta parameter still set p.delta, to 0.0 from their Ctor.
        p.delta = C::delta;
        if constexpr (C::has_delta) {
            SV_TRY(p.delta, float_arg("delta", a[3], C::delta));
            next = 4;
        }
        // normalize is assigned only when given. Otherwise it keeps the value Params starts with.
        if (a[next] != nullptr) {
            SV_TRY(p.normalize, py::arg("normalize", py::to_bool(a[next])));
        }
        py::Interrupt interrupt;
        std::shared_ptr<const BM25Core> core;
        // Building the index runs inside interrupt.run with the interrupt passed in, so
        // construction of a large corpus can be stopped. corpus is moved in, not copied.
        SV_CHECK(interrupt.run([&] { core = std::make_shared<const BM25Core>(std::move(corpus), p, interrupt); }));
        // The new instance's State takes ownership of the only shared pointer to the freshly built
        // core.
        return Object::create(type, State{std::move(core)});
    });
}

// ---- type objects ----

#define SV_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
// With these flags, the interpreter calls the function with (self, args, nargs, kwnames), which is
// the signature every SV_FAST method has.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Docstrings of one class's methods: the text signature, then the body.
struct MethodDocs {
    const char* get_scores;
    const char* get_scores_filtered;
    const char* get_top_n;
    const char* get_top_n_filtered;
    const char* get_batch_scores;
    const char* get_top_n_fuzzy;
    const char* get_top_n_rrf;
    const char* get_top_n_rrf_filtered;
    const char* fuzzy_only;
    const char* get_idf_map;
    const char* get_document_vector;
    const char* explain;
    const char* get_top_n_phrase;
};

// The "--\n\n" after "name(...)" is the marker CPython uses to split the text signature, exposed
// as __text_signature__, from the docstring body.
#define SIG_SCORES "get_scores($self, query)\n--\n\n"
#define SIG_SCORES_FILTERED "get_scores_filtered($self, query, allowed=None)\n--\n\n"
#define SIG_TOP_N "get_top_n($self, query, n=5)\n--\n\n"
#define SIG_TOP_N_FILTERED "get_top_n_filtered($self, query, n=5, allowed=None)\n--\n\n"
#define SIG_BATCH "get_batch_scores($self, queries)\n--\n\n"
#define SIG_FUZZY "get_top_n_fuzzy($self, query, n=5, bm25_candidates=50, fuzzy_weight=0.3)\n--\n\n"
#define SIG_RRF "get_top_n_rrf($self, query, n=5, bm25_candidates=100, rrf_k=60)\n--\n\n"
#define SIG_RRF_FILTERED "get_top_n_rrf_filtered($self, query, n=5, bm25_candidates=100, rrf_k=60, allowed=None)\n--\n\n"
#define SIG_FUZZY_ONLY "fuzzy_only($self, query, n)\n--\n\n"
#define SIG_IDF "get_idf_map($self)\n--\n\n"
#define SIG_DOCVEC "get_document_vector($self, doc_idx)\n--\n\n"
#define SIG_EXPLAIN "explain($self, query, doc_idx)\n--\n\n"
#define SIG_PHRASE "get_top_n_phrase($self, query, n=5, proximity_window=3, phrase_boost=2.0)\n--\n\n"
#define BATCH_DOC "BM25 scores for a batch of queries, computed in parallel over the queries."
#define RRF_LINE1 "Reciprocal Rank Fusion of BM25 + fuzzy ranks."

// Full docstrings for BM25Index. The other classes use the shorter tables below.
constexpr MethodDocs index_docs{
    SIG_SCORES "Return BM25 score for `query` against every document.",
    SIG_SCORES_FILTERED "Return BM25 scores with an optional boolean mask.\n"
                        "Documents where `allowed[i]` is false get a score of 0.0.",
    SIG_TOP_N "Return top-N `(document, score)` pairs for `query`.",
    SIG_TOP_N_FILTERED "Return top-N with an optional allowed mask.",
    SIG_BATCH BATCH_DOC,
    SIG_FUZZY "Re-rank the BM25 candidate pool by a blend of normalised BM25 and fuzzy scores.",
    SIG_RRF RRF_LINE1 "\n"
            "More robust than linear interpolation \u2014 insensitive to score scale differences.\n"
            "k=60 is the standard RRF constant (Cormack, Clarke and B\u00fcttcher, SIGIR 2009).",
    SIG_RRF_FILTERED "RRF with optional allowed mask.",
    SIG_FUZZY_ONLY "Rank every document by its fuzzy score to `query` alone.",
    SIG_IDF "Return the IDF map: term \u2192 idf value.",
    SIG_DOCVEC "Return the TF-norm vector for a specific document.",
    SIG_EXPLAIN "Per-term score breakdown for a query against a specific document.\n"
                "Returns a list of (term, idf, tf_norm, term_score).",
    SIG_PHRASE "BM25 scoring with phrase proximity boost.\n"
               "Documents where query terms appear adjacent or within `window` positions\n"
               "get a multiplicative boost.",
};
// Signature-only docstrings, except get_batch_scores, which also keeps its body line.
constexpr MethodDocs plain_docs{
    SIG_SCORES, SIG_SCORES_FILTERED, SIG_TOP_N, SIG_TOP_N_FILTERED, SIG_BATCH BATCH_DOC, SIG_FUZZY, SIG_RRF,
    SIG_RRF_FILTERED, SIG_FUZZY_ONLY, SIG_IDF, SIG_DOCVEC, SIG_EXPLAIN, SIG_PHRASE,
};
// A copy of plain_docs whose RRF docstring also carries the first RRF line. Evaluated at compile
// time.
constexpr MethodDocs l_docs = [] {
    MethodDocs d = plain_docs;
    d.get_top_n_rrf = SIG_RRF RRF_LINE1;
    return d;
}();

// 13 methods, plus __reduce__, plus the zero sentinel. Adding a method means raising this count
// and adding a MethodDocs field.
constexpr size_t kMethods = 15;  // with __reduce__ and the sentinel

std::array<PyMethodDef, kMethods> method_table(const MethodDocs& d, bool reducible) {
    // Value-initialised, so any unwritten entry is all zeros.
    std::array<PyMethodDef, kMethods> m{};
    size_t i = 0;
    // Every class defines __reduce__. Only BM25Index gets a working one; the others install
    // refuse_reduce.
    if (reducible) {
        m[i++] = {"__reduce__", reduce, METH_NOARGS,
                  "__reduce__($self)\n--\n\n"
                  "Pickle support: serialise as (corpus, k1, b, normalize), rebuild on unpickle."};
    } else {
        m[i++] = {"__reduce__", refuse_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"};
    }
    m[i++] = {"get_scores", SV_FAST(get_scores), kFast, d.get_scores};
    m[i++] = {"get_scores_filtered", SV_FAST(get_scores_filtered), kFast, d.get_scores_filtered};
    m[i++] = {"get_top_n", SV_FAST(get_top_n), kFast, d.get_top_n};
    m[i++] = {"get_top_n_filtered", SV_FAST(get_top_n_filtered), kFast, d.get_top_n_filtered};
    m[i++] = {"get_batch_scores", SV_FAST(get_batch_scores), kFast, d.get_batch_scores};
    m[i++] = {"get_top_n_fuzzy", SV_FAST(get_top_n_fuzzy), kFast, d.get_top_n_fuzzy};
    m[i++] = {"get_top_n_rrf", SV_FAST(get_top_n_rrf<false>), kFast, d.get_top_n_rrf};
    m[i++] = {"get_top_n_rrf_filtered", SV_FAST(get_top_n_rrf<true>), kFast, d.get_top_n_rrf_filtered};
    m[i++] = {"fuzzy_only", SV_FAST(fuzzy_only_method), kFast, d.fuzzy_only};
    m[i++] = {"get_idf_map", get_idf_map, METH_NOARGS, d.get_idf_map};
    m[i++] = {"get_document_vector", SV_FAST(get_document_vector), kFast, d.get_document_vector};
    m[i++] = {"explain", SV_FAST(explain), kFast, d.explain};
    m[i++] = {"get_top_n_phrase", SV_FAST(get_top_n_phrase), kFast, d.get_top_n_phrase};
    // The all-zero entry ends the table. The interpreter stops reading methods there.
    m[i] = {nullptr, nullptr, 0, nullptr};
    return m;
}

// These tables live at namespace scope because the types keep pointers into them through
// Py_tp_methods. They must outlive every type built from the specs.
std::array<PyMethodDef, kMethods> index_methods = method_table(index_docs, true);
std::array<PyMethodDef, kMethods> l_methods = method_table(l_docs, false);
std::array<PyMethodDef, kMethods> plus_methods = method_table(plain_docs, false);
std::array<PyMethodDef, kMethods> t_methods = method_table(plain_docs, false);

// Only BM25Index documents the attribute. Both tables give num_docs a getter and no setter.
PyGetSetDef index_getset[] = {
    {"num_docs", get_num_docs, nullptr, const_cast<char*>("Number of documents in the index."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef plain_getset[] = {{"num_docs", get_num_docs, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Each class differs only in variant, docstring, method table and getset table. The constructor
// comes from bm25_new<V>, and deallocation goes through Object::dealloc.
#define SV_SLOTS(V, doc, methods, getset)                                     \
    {                                                                         \
        {Py_tp_doc, const_cast<char*>(doc)},                                  \
        {Py_tp_new, reinterpret_cast<void*>(bm25_new<V>)},                    \
        {Py_tp_dealloc, reinterpret_cast<void*>(Object::dealloc)},            \
        {Py_tp_methods, methods.data()},                                      \
        {Py_tp_getset, getset},                                               \
        {0, nullptr},                                                         \
    }

// This docstring starts with the constructor's text signature, which must stay in step with
// Ctor<Variant::okapi>::params.
PyType_Slot index_slots[] = SV_SLOTS(Variant::okapi,
    "BM25Index(corpus, k1=1.5, b=0.75, normalize=False)\n--\n\n"
    "BM25Okapi index over a text corpus.\n\nParameters\n----------\ncorpus : list[str]\n    Documents to index.\n"
    "k1 : float, default 1.5\n    Term frequency saturation parameter.\nb : float, default 0.75\n"
    "    Length normalisation factor.",
    index_methods, index_getset);
PyType_Slot l_slots[] = SV_SLOTS(Variant::l, "BM25L(corpus, k1=1.5, b=0.75, delta=0.5, normalize=False)\n--\n\n",
                                 l_methods, plain_getset);
PyType_Slot plus_slots[] = SV_SLOTS(Variant::plus,
                                    "BM25Plus(corpus, k1=1.5, b=0.75, delta=1.0, normalize=False)\n--\n\n",
                                    plus_methods, plain_getset);
PyType_Slot t_slots[] = SV_SLOTS(Variant::t, "BM25T(corpus, k1=1.5, b=0.75, normalize=False)\n--\n\n", t_methods,
                                 plain_getset);

// All four types share the same instance size, sizeof(Object). Py_TPFLAGS_BASETYPE is not set, so
// none of the classes can be subclassed from Python.
PyType_Spec index_spec = {"_sorvane.BM25Index", sizeof(Object), 0, Py_TPFLAGS_DEFAULT, index_slots};
PyType_Spec l_spec = {"_sorvane.BM25L", sizeof(Object), 0, Py_TPFLAGS_DEFAULT, l_slots};
PyType_Spec plus_spec = {"_sorvane.BM25Plus", sizeof(Object), 0, Py_TPFLAGS_DEFAULT, plus_slots};
PyType_Spec t_spec = {"_sorvane.BM25T", sizeof(Object), 0, Py_TPFLAGS_DEFAULT, t_slots};

// Each cell is built from the address of its spec, so the specs and the slot and method tables
// they reference must stay alive as globals.
py::TypeCell index_cell{&index_spec};
py::TypeCell l_cell{&l_spec};
py::TypeCell plus_cell{&plus_spec};
py::TypeCell t_cell{&t_spec};

}  // namespace

// Each accessor returns whatever its cell's get() yields, either the type object or the error from
// the Result.
py::Result<PyTypeObject*> bm25_index_type() noexcept { return index_cell.get(); }
py::Result<PyTypeObject*> bm25l_type() noexcept { return l_cell.get(); }
py::Result<PyTypeObject*> bm25plus_type() noexcept { return plus_cell.get(); }
py::Result<PyTypeObject*> bm25t_type() noexcept { return t_cell.get(); }

}  // namespace search
