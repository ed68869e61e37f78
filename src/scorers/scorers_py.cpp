// The ratio scorers' frame: one road for every scorer (arguments, missing
// input, processor, conversion, scoring step, cutoff rule), and a small
// struct per scorer that says how it scores two converted sequences and, for
// the call that tight loops make, two plain byte strings.
#include "scorers/scorers_py.hpp"

#include <array>
#include <string>

#include "cabi/plain.hpp"
#include "distance/edits/records_py.hpp"
#include "parallel/stop.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/types.hpp"
#include "scorers/steps.hpp"
#include "tls/runtime_tls.hpp"
#include "types/seq_py.hpp"

namespace fuzz {
namespace {

using types::Seq;

constexpr std::array<py::Param, 4> params = {{{"s1"}, {"s2"}, {"processor", py::kw_only}, {"score_cutoff", py::kw_only}}};

using namespace steps;

}  // namespace

namespace {

// Runs the scoring of a long pair under the call's stop: the window search
// of the partial scorers takes minutes on long texts, the plain ratio
// seconds. The scorers reach their kernels along many roads; the stop is
// the thread's current one for the time of the call.
template <class F>
auto stoppable(const Seq& a, const Seq& b, F&& score) -> py::Result<std::invoke_result_t<F>> {
    if (!algorithms::long_pair(a.size(), b.size())) return score();
    py::Interrupt interrupt;
    parallel::StopScope scope(interrupt.stop());
    return interrupt.run([&]() -> py::Result<std::invoke_result_t<F>> { return score(); });
}

}  // namespace

py::Result<double> run_scorer(Step step, PyObject* s1, PyObject* s2, PyObject* processor, ScoreCutoff c) noexcept {
    try {
        if (types::is_none(s1) || types::is_none(s2)) return 0.0;
        SV_TRY(types::ProcessedArgs processed, types::get_processed_args(s1, s2, processor));
        SV_TRY(Seq seq1, types::extract_single(processed.s1.get()));
        SV_TRY(Seq seq2, types::extract_single(processed.s2.get()));
        return stoppable(seq1, seq2, [&] { return step(seq1, seq2, effective_cutoff(c)); });
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    } catch (const std::exception& e) {
        // Bodies are also called outside the entry's barrier.
        py::raise_panic(e.what());
        return py::Error::fetch();
    }
}

namespace {

template <class S>
py::Result<double> body(PyObject* s1, PyObject* s2, PyObject* processor, ScoreCutoff c) noexcept {
    return run_scorer(&S::score, s1, s2, processor, c);
}

struct Bound {
    PyObject* s1;
    PyObject* s2;
    PyObject* processor;
    ScoreCutoff cutoff;
};

py::Result<Bound> bind(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    py::Args<4> a;
    SV_CHECK(py::bind_fast(fname, params, 2, args, nargs, kwnames, a));
    SV_TRY(ScoreCutoff cutoff, py::optional_arg("score_cutoff", a[3], py::to_f64));
    return Bound{a[0], a[1], a[2], cutoff};
}

template <class S>
PyObject* call(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The call that tight loops make: two plain byte strings by position.
    // Its catch needs the C++ runtime's thread-local block: where that cannot
    // be had, the general road raises MemoryError.
    std::span<const uint8_t> x, y;
    if (kwnames == nullptr && nargs == 2 && types::plain_byte_view(args[0], x) && types::plain_byte_view(args[1], y) &&
        !algorithms::long_pair(x.size(), y.size()) && tls::take_runtime_block()) {
        try {
            return PyFloat_FromDouble(S::bytes(x, y));
        } catch (...) {
            // the general road reports the failure
        }
    }
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(Bound b, bind(fname, args, nargs, kwnames));
        SV_TRY(double score, body<S>(b.s1, b.s2, b.processor, b.cutoff));
        return py::check(PyFloat_FromDouble(score));
    });
}

// The alignment: the window search with positions, both directions on
// equal lengths.
py::Result<py::Ref> alignment(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SV_TRY(Bound b, bind("fuzz_partial_ratio_alignment", args, nargs, kwnames));
    if (types::is_none(b.s1) || types::is_none(b.s2)) return py::Ref::borrow(Py_None);
    SV_TRY(types::ProcessedArgs processed, types::get_processed_args(b.s1, b.s2, b.processor));
    SV_TRY(Seq seq1, types::extract_single(processed.s1.get()));
    SV_TRY(Seq seq2, types::extract_single(processed.s2.get()));
    const size_t len1 = seq1.size(), len2 = seq2.size();
    SV_TRY(const distance::edits::ScoreAlignment al, stoppable(seq1, seq2, [&] {
        return types::visit_widened(seq1, seq2, [&](auto x, auto y) {
            distance::edits::ScoreAlignment r;
            if (len1 <= len2) {
                const WindowResult w = window_search(x, y);
                r = {w.score, 0, len1, w.start, w.end};
                if (w.score < 100.0 && len1 == len2) {
                    const WindowResult w2 = window_search(y, x);
                    if (w2.score > w.score) r = {w2.score, w2.start, w2.end, 0, len2};
                }
            } else {
                const WindowResult w = window_search(y, x);
                r = {w.score, w.start, w.end, 0, len2};
            }
            return r;
        });
    }));
    const ScoreCutoff c = effective_cutoff(b.cutoff);
    if (c && al.score < *c) return py::Ref::borrow(Py_None);
    return distance::edits::into_pyobject(al);
}

}  // namespace

#define SV_SCORER_DEF(name, S)                                                                                   \
    PyMethodDef name##_def = py::fastcall_def(                                                                   \
        #name,                                                                                                   \
        [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* {        \
            return call<S>(#name, args, nargs, kwnames);                                                         \
        },                                                                                                       \
        #name "(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");                                         \
    SV_PLAIN_ENTRY(name, ::cabi::Scorer<S>);
SV_SCORER_DEF(fuzz_ratio, Ratio)
SV_SCORER_DEF(fuzz_qratio, QRatio)
SV_SCORER_DEF(fuzz_wratio, WRatio)
SV_SCORER_DEF(fuzz_partial_ratio, PartialRatio)
SV_SCORER_DEF(fuzz_token_sort_ratio, TokenSortRatio)
SV_SCORER_DEF(fuzz_partial_token_sort_ratio, PartialTokenSortRatio)
SV_SCORER_DEF(fuzz_token_set_ratio, TokenSetRatio)
SV_SCORER_DEF(fuzz_partial_token_set_ratio, PartialTokenSetRatio)
SV_SCORER_DEF(fuzz_token_ratio, TokenRatio)
SV_SCORER_DEF(fuzz_partial_token_ratio, PartialTokenRatio)
#undef SV_SCORER_DEF

PyMethodDef fuzz_partial_ratio_alignment_def = py::fastcall_def(
    "fuzz_partial_ratio_alignment",
    [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* {
        return py::entry([&] { return alignment(args, nargs, kwnames); });
    },
    "fuzz_partial_ratio_alignment(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace fuzz
