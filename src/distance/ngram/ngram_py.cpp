// The n-gram scores from Python: read n, the processor and the cutoff (in
// this order), process and convert both inputs, which must be of one kind,
// and score them at their width.
#include "distance/ngram/ngram_py.hpp"

#include "distance/ngram/ngram.hpp"
#include "distance/same_kind_py.hpp"
#include "py/args.hpp"
#include "py/types.hpp"

namespace distance::ngram {
namespace {

constexpr py::Param params[] = {
    {"s1"}, {"s2"}, {"n", py::kw_only}, {"processor", py::kw_only}, {"score_cutoff", py::kw_only}};

template <Measure M>
py::Result<py::Ref> run(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::Args<5> a;
    if (kwnames == nullptr && nargs == 2) {
        a.v[0] = args[0];  // the common call: two inputs, no options
        a.v[1] = args[1];
    } else {
        SV_CHECK(py::Signature(fname, params).bind(args, nargs, kwnames, a));
    }
    uint64_t n = 2;
    if (a[2] != nullptr) {
        SV_TRY(n, py::arg("n", py::to_u64(a[2])));
    }
    PyObject* processor = a[3];
    SV_TRY(std::optional<double> cutoff, py::optional_arg("score_cutoff", a[4], py::to_f64));
    SV_TRY(SameKindPair pair, convert_same_kind(a[0], a[1], processor));
    const double v =
        visit_same_kind(pair.s1, pair.s2, [&](auto x, auto y) { return ngram_score<M>(x, y, n, cutoff); });
    return py::check(PyFloat_FromDouble(v));
}

#define SV_NGRAM(M, fname)                                                                             \
    py::fastcall_def(                                                                                  \
        #fname,                                                                                        \
        [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* { \
            return py::entry([&] { return run<Measure::M>(#fname, args, nargs, kwnames); });         \
        },                                                                                             \
        #fname "(s1, s2, *, n=2, processor=None, score_cutoff=None)\n--\n\n")

PyMethodDef defs[] = {
    SV_NGRAM(sorensen_dice, sorensen_dice),
    SV_NGRAM(jaccard, jaccard),
};

}  // namespace

py::Status register_in(PyObject* module) noexcept {
    for (PyMethodDef& def : defs) SV_CHECK(py::add_function(module, &def));
    return py::ok();
}

}  // namespace distance::ngram
