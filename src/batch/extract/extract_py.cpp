// extract, extract_one and extract_iter: the best matches of one query among
// many choices. This file binds the arguments and picks the road; each road
// has its own file here. The roads share the pieces of this folder's
// headers (request_py.hpp: the call's arguments; entries_py.hpp: result
// entries and the result list; held_refs_py.hpp: held references and the pin
// of items read in place; list_search_py.hpp: a list searched in pieces into
// heaps), which call the scorers (batch/query_profile.hpp). Data flows one
// way: entry -> road -> shared pieces -> scorers.
//
// The roads, and when each is taken:
//  - the general road (general_road_py.cpp): a processor, a scorer object of
//    the caller's own, a name that selects no built-in scorer, or a query
//    that no other road takes. Each choice is scored through the full
//    scorer, as the Python scorer function scores it, on the calling thread.
//  - the byte fast road (fast_road_py.cpp): a byte string or pure-ASCII text
//    query, a built-in scorer, no processor. The query is prepared once and
//    each choice read in place (byte strings and texts; anything else is
//    passed over) and scored as the scorer's single-pair function scores it.
//    A tuple, a dict's values, another iterable and a list of up to 31
//    choices are scanned on the calling thread; a longer list takes one of
//    three list roads (list_roads_py.cpp) by how long its scoring takes: the
//    calling thread alone, the pool while the calling thread keeps the lock,
//    or the pool with the lock released.
//  - PyPy's packed road (packed_road_py.cpp, PyPy only): on the byte fast
//    road, an exact list of kPackedMin choices or more (a dict that long is
//    read as the list of its values) is packed by PyPy into blobs of texts
//    and scored from them; a list that cannot be packed is read in place.
//  - the road of a text query beyond ASCII (wide_road_py.cpp): an exact
//    `str` query beyond ASCII (without a lone surrogate), a built-in scorer,
//    neither processor nor scorer object. It gives the general road's
//    answers, scoring exact texts and byte strings (and missing choices)
//    without the scorer's Python side, in runs searched as the list roads
//    search a list; under PyPy a long exact list is packed first, as on the
//    packed road.
#include <array>
#include <string>

#include "batch/batch_py.hpp"
#include "batch/choice_view_py.hpp"
#include "batch/extract/roads_py.hpp"
#include "batch/scorer_table.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "types/seq_py.hpp"

namespace process {
namespace extract {
namespace {

using py::Ref;
using py::Result;

Result<Ref> extract_body(const Request& r) {
    // Held for the whole call: a processor or scorer may drop the caller's
    // last other reference.
    Ref query = Ref::borrow(r.query), choices = Ref::borrow(r.choices);
    Ref processor = Ref::borrow(r.processor), scorer_obj = Ref::borrow(r.scorer_obj);
    if (r.processor != nullptr) {
        // Called once up front, so that its failure is raised before any
        // choice is read; whatever it gives, a processor means the general
        // road, where every scorer call processes its inputs itself. (Its
        // result is still converted, as the front of every call does, and
        // a conversion failure here means nothing.)
        SV_TRY(Ref processed, py::call_one(r.processor, r.query));
        (void)types::extract_single(processed.get());
        return general_road(r);
    }
    if (r.scorer_obj == nullptr && r.selector != ScorerType::Custom) {
        auto seq = types::extract_single(r.query);
        if (seq.ok() && seq.value().kind() == types::Kind::Bytes) {
            const auto b = seq.value().bytes();
            return fast_road(r, {b.data(), b.size(), PyUnicode_Check(r.query) ? Form::Ascii : Form::Raw});
        }
        // A text beyond ASCII: the general road's answers, without Python
        // for the common choices.
        Text query;
        if (PyUnicode_CheckExact(r.query) && choice_text(r.query, query)) return wide_road(r, query);
    }
    return general_road(r);
}

Result<Ref> run(Request r) {
    py::Interrupt interrupt;
    r.interrupt = &interrupt;
    return interrupt.run([&] { return extract_body(r); });
}

}  // namespace
}  // namespace extract

using py::Ref;
using py::Result;
using extract::Request;
using extract::kNoLimit;

Result<ScorerType> read_scorer_name(PyObject* obj, bool custom_allowed) noexcept {
    SV_TRY(std::string name, py::arg("scorer_name", py::to_utf8(obj)));
    const ScorerType s = scorer_type_from_str(name);
    if (s != ScorerType::Custom || custom_allowed) return s;
    // A misspelt name would otherwise score everything 0.0.
    SV_TRY(Ref repr, py::check(PyObject_Repr(obj)));
    SV_TRY(std::string shown, py::to_utf8(repr.get()));
    try {
        std::string msg = "unknown scorer_name ";
        msg += shown;
        msg += ": expected one of ";
        for (size_t i = 0; i < kScorerCount; ++i) {
            if (i > 0) msg += ", ";
            msg += '\'';
            msg += kScorers[i].name;
            msg += '\'';
        }
        msg += ", optionally prefixed 'fuzz_'";
        return py::Error::value_error(msg);
    } catch (...) {
        return py::Error::from_native();
    }
}

namespace {

constexpr std::array<py::Param, 7> extract_params{{{"query"},
                                                   {"choices"},
                                                   {"scorer_name"},
                                                   {"scorer_obj"},
                                                   {"processor", py::positional_or_keyword, true},
                                                   {"limit", py::positional_or_keyword, true},
                                                   {"score_cutoff", py::positional_or_keyword, true}}};
constexpr std::array<py::Param, 6> extract_one_params{{{"query"},
                                                       {"choices"},
                                                       {"scorer_name"},
                                                       {"scorer_obj"},
                                                       {"processor", py::positional_or_keyword, true},
                                                       {"score_cutoff", py::positional_or_keyword, true}}};

// Binds the arguments shared by the three functions; `limit_i` is the
// position of `limit` (extract only).
template <size_t N>
Result<Request> bind_request(const char* fname, const std::array<py::Param, N>& params, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, py::Args<N>& a) {
    SV_CHECK(py::bind_fast(fname, params, 4, args, nargs, kwnames, a));
    Request r{};
    r.query = a[0];
    r.choices = a[1];
    r.scorer_obj = a.given(3) ? a[3] : nullptr;
    SV_TRY(r.selector, read_scorer_name(a[2], r.scorer_obj != nullptr));
    r.processor = a.given(4) ? a[4] : nullptr;
    SV_TRY(r.cutoff, py::optional_arg("score_cutoff", a[N - 1], py::to_f64));
    r.limit = kNoLimit;
    return r;
}

PyObject* extract_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> Result<Ref> {
        py::Args<7> a;
        SV_TRY(Request r, bind_request("extract", extract_params, args, nargs, kwnames, a));
        if (a[5] == nullptr) {
            r.limit = 5;
        } else if (a[5] != Py_None) {
            SV_TRY(r.limit, py::arg("limit", py::to_u64(a[5])));
        }
        return extract::run(r);
    });
}

PyObject* extract_one_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> Result<Ref> {
        py::Args<6> a;
        SV_TRY(Request r, bind_request("extract_one", extract_one_params, args, nargs, kwnames, a));
        r.limit = 1;
        SV_TRY(Ref list, extract::run(r));
        if (PyList_GET_SIZE(list.get()) == 0) return Ref::borrow(Py_None);
        return Ref::borrow(PyList_GET_ITEM(list.get(), 0));
    });
}

PyObject* extract_iter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&]() -> Result<Ref> {
        py::Args<6> a;
        SV_TRY(Request r, bind_request("extract_iter", extract_one_params, args, nargs, kwnames, a));
        return extract::run(r);
    });
}

}  // namespace

PyMethodDef extract_def = py::fastcall_def(
    "extract", extract_entry,
    "extract(query, choices, scorer_name, scorer_obj, processor=None, limit=5, score_cutoff=None)\n--\n\n");
PyMethodDef extract_one_def = py::fastcall_def(
    "extract_one", extract_one_entry,
    "extract_one(query, choices, scorer_name, scorer_obj, processor=None, score_cutoff=None)\n--\n\n");
PyMethodDef extract_iter_def = py::fastcall_def(
    "extract_iter", extract_iter_entry,
    "extract_iter(query, choices, scorer_name, scorer_obj, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace process
