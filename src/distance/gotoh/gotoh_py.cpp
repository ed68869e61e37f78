// The Gotoh measures from Python: read the penalties, the processor and the
// cutoff (in this order), process and convert both inputs, which must be of
// one kind, run the affine-gap program at their width and return a float.
#include "distance/gotoh/gotoh_py.hpp"

#include "cabi/plain.hpp"
#include "distance/gotoh/gotoh.hpp"
#include "distance/pair_py.hpp"
#include "py/args.hpp"
#include "py/types.hpp"

namespace distance::gotoh {
namespace {

constexpr py::Param params[] = {{"s1"},
                                {"s2"},
                                {.name = "open_penalty", .kind = py::kw_only, .shown_default = "1.0"},
                                {.name = "extend_penalty", .kind = py::kw_only, .shown_default = "0.5"},
                                {"processor", py::kw_only},
                                {"score_cutoff", py::kw_only}};

// A penalty argument: absent gives the default; None, like any object
// without a float value, is an argument error.
py::Result<uint64_t> penalty_arg(const char* name, PyObject* obj, double fallback) noexcept {
    if (obj == nullptr) return penalty_hundredths(fallback);
    SV_TRY(double v, py::arg(name, py::to_f64(obj)));
    return penalty_hundredths(v);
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
    SV_TRY(ConvertedPair pair, convert_pair(a[0], a[1], processor));
    const std::optional<algorithms::GotohResult> r = gotoh_raw(pair.s1, pair.s2, open, extend);
    if (!r) return py::Error::value_error(kMismatchedKinds);
    return py::check(PyFloat_FromDouble(score<M>(*r, cutoff)));
}

template <py::Literal Name, Measure M>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&] { return run<M>(Name.s, args, nargs, kwnames); });
}

template <py::Literal Name, Measure M>
PyMethodDef def() noexcept {
    return py::fastcall_def(Name.s, &entry<Name, M>, py::TextSignature<Name, params>::text.data());
}

PyMethodDef defs[] = {
    def<"gotoh_distance", Measure::distance>(),
    def<"gotoh_similarity", Measure::similarity>(),
    def<"gotoh_normalized_distance", Measure::normalized_distance>(),
    def<"gotoh_normalized_similarity", Measure::normalized_similarity>(),
};

// The same measures for two texts with the default penalties, as plain C
// entry points (cabi/plain.hpp).
template <Measure M>
struct Plain {
    using S = double;
    static std::optional<double> score(const types::Seq& a, const types::Seq& b) {
        const std::optional<algorithms::GotohResult> r =
            gotoh_raw(a, b, penalty_hundredths(1.0), penalty_hundredths(0.5));
        if (!r) return std::nullopt;
        return gotoh::score<M>(*r, std::nullopt);
    }
};

}  // namespace

SV_PLAIN_ENTRY(gotoh_distance, ::cabi::OnSeqs<Plain<Measure::distance>>);
SV_PLAIN_ENTRY(gotoh_similarity, ::cabi::OnSeqs<Plain<Measure::similarity>>);
SV_PLAIN_ENTRY(gotoh_normalized_distance, ::cabi::OnSeqs<Plain<Measure::normalized_distance>>);
SV_PLAIN_ENTRY(gotoh_normalized_similarity, ::cabi::OnSeqs<Plain<Measure::normalized_similarity>>);

py::Status register_in(PyObject* module) noexcept {
    for (PyMethodDef& d : defs) SV_CHECK(py::add_function(module, &d));
    return py::ok();
}

}  // namespace distance::gotoh
