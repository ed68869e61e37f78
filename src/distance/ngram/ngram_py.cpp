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
    SV_CHECK(bind_pair_args(fname, params, args, nargs, kwnames, a));
    SV_TRY(uint64_t n, py::count_arg("n", a[2], 2));
    return score_pair(a, [&](const types::Seq& s1, const types::Seq& s2, std::optional<double> cutoff) {
        return ngram_score<M>(s1, s2, n, cutoff);
    });
}

template <py::Literal Name, Measure M>
PyMethodDef def() noexcept {
    return pair_def<Name, &run<M>, params>();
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
