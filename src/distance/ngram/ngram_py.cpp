// The n-gram scores from Python: read n, the processor and the cutoff (in
// this order), process and convert both inputs, which must be of one kind,
// and score them at their width.
#include "distance/ngram/ngram_py.hpp"

#include "cabi/plain.hpp"
#include "distance/ngram/ngram.hpp"
#include "distance/pair_py.hpp"
#include "py/args.hpp"
#include "py/types.hpp"

namespace distance::ngram {
namespace {

constexpr py::Param params[] = {{"s1"},
                                {"s2"},
                                {.name = "n", .kind = py::kw_only, .shown_default = "2"},
                                {"processor", py::kw_only},
                                {"score_cutoff", py::kw_only}};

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
    SV_TRY(ConvertedPair pair, convert_pair(a[0], a[1], processor));
    const std::optional<double> v = ngram_score<M>(pair.s1, pair.s2, n, cutoff);
    if (!v) return py::Error::value_error(kMismatchedKinds);
    return py::check(PyFloat_FromDouble(*v));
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
    def<"sorensen_dice", Measure::sorensen_dice>(),
    def<"jaccard", Measure::jaccard>(),
};

// The same scores for two texts with the default n, as plain C entry points
// (cabi/plain.hpp).
template <Measure M>
struct Plain {
    using S = double;
    static std::optional<double> score(const types::Seq& a, const types::Seq& b) {
        return ngram_score<M>(a, b, 2, std::nullopt);
    }
};

}  // namespace

SV_PLAIN_ENTRY(sorensen_dice, ::cabi::OnSeqs<Plain<Measure::sorensen_dice>>);
SV_PLAIN_ENTRY(jaccard, ::cabi::OnSeqs<Plain<Measure::jaccard>>);

py::Status register_in(PyObject* module) noexcept {
    for (PyMethodDef& d : defs) SV_CHECK(py::add_function(module, &d));
    return py::ok();
}

}  // namespace distance::ngram
