// The Gotoh measures from Python: read the penalties, the processor and the
// cutoff (in this order), process and convert both inputs, which must be of
// one kind, run the affine-gap program at their width and return a float.
#include "distance/gotoh/gotoh_py.hpp"

#include "distance/gotoh/gotoh.hpp"
#include "distance/same_kind_py.hpp"
#include "py/args.hpp"
#include "py/types.hpp"

namespace distance::gotoh {
namespace {

constexpr py::Param params[] = {{"s1"},
                                {"s2"},
                                {"open_penalty", py::kw_only},
                                {"extend_penalty", py::kw_only},
                                {"processor", py::kw_only},
                                {"score_cutoff", py::kw_only}};

// A penalty argument: absent gives the default; None, like any object
// without a float value, is an argument error.
py::Result<uint64_t> penalty_arg(const char* name, PyObject* obj, double fallback) noexcept {
    if (obj == nullptr) return penalty_hundredths(fallback);
    SV_TRY(double v, py::arg(name, py::to_f64(obj)));
    return penalty_hundredths(v);
}

// (distance, maximum) of two sequences of one kind (convert_same_kind has
// refused mixed kinds), in hundredths.
algorithms::GotohResult gotoh_raw(const types::Seq& s1, const types::Seq& s2, uint64_t open, uint64_t extend) {
    return visit_same_kind(s1, s2, [&](auto a, auto b) { return algorithms::gotoh(a, b, open, extend); });
}

template <Measure M>
py::Result<py::Ref> run(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::Args<6> a;
    if (kwnames == nullptr && nargs == 2) {
        a.v[0] = args[0];  // the common call: two inputs, no options
        a.v[1] = args[1];
    } else {
        SV_CHECK(py::Signature(fname, params).bind(args, nargs, kwnames, a));
    }
    SV_TRY(uint64_t open, penalty_arg("open_penalty", a[2], 1.0));
    SV_TRY(uint64_t extend, penalty_arg("extend_penalty", a[3], 0.5));
    PyObject* processor = a[4];
    SV_TRY(std::optional<double> cutoff, py::optional_arg("score_cutoff", a[5], py::to_f64));
    SV_TRY(SameKindPair pair, convert_same_kind(a[0], a[1], processor));
    const algorithms::GotohResult r = gotoh_raw(pair.s1, pair.s2, open, extend);
    return py::check(PyFloat_FromDouble(score<M>(r, cutoff)));
}

#define SV_GOTOH(M, fname)                                                                             \
    py::fastcall_def(                                                                                  \
        #fname,                                                                                        \
        [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* { \
            return py::entry([&] { return run<Measure::M>(#fname, args, nargs, kwnames); });         \
        },                                                                                             \
        #fname "(s1, s2, *, open_penalty=1.0, extend_penalty=0.5, processor=None, score_cutoff=None)\n--\n\n")

PyMethodDef defs[] = {
    SV_GOTOH(distance, gotoh_distance),
    SV_GOTOH(similarity, gotoh_similarity),
    SV_GOTOH(normalized_distance, gotoh_normalized_distance),
    SV_GOTOH(normalized_similarity, gotoh_normalized_similarity),
};

}  // namespace

py::Status register_in(PyObject* module) noexcept {
    for (PyMethodDef& def : defs) SV_CHECK(py::add_function(module, &def));
    return py::ok();
}

}  // namespace distance::gotoh
