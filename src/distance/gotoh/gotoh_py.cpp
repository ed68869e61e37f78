// The Gotoh measures from Python: read the penalties, the processor and the
// cutoff (in this order), process and convert both inputs, which must be of
// one kind, run the affine-gap program at their width and return a float.
#include "distance/gotoh/gotoh_py.hpp"

#include "cabi/plain.hpp"
#include "distance/gotoh/gotoh.hpp"
#include "distance/pair_py.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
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
    SV_CHECK(bind_pair_args(fname, params, args, nargs, kwnames, a));
    SV_TRY(uint64_t open, penalty_arg("open_penalty", a[2], 1.0));
    SV_TRY(uint64_t extend, penalty_arg("extend_penalty", a[3], 0.5));
    std::optional<py::Error> stopped;
    SV_TRY(py::Ref v, score_pair(a, [&](const types::Seq& s1, const types::Seq& s2,
                                        std::optional<double> cutoff) -> std::optional<double> {
        std::optional<algorithms::GotohResult> r;
        if (!is_long(s1, s2)) {
            r = gotoh_raw(s1, s2, open, extend);
        } else {
            py::Interrupt interrupt;
            py::Status st = interrupt.run([&] { r = gotoh_raw(s1, s2, open, extend, interrupt); });
            if (!st.ok()) {
                stopped.emplace(std::move(st).error());
                return 0.0;  // dropped below
            }
        }
        if (!r) return std::nullopt;
        return score<M>(*r, cutoff);
    }));
    if (stopped) return std::move(*stopped);
    return v;
}

template <py::Literal Name, Measure M>
PyMethodDef def() noexcept {
    return pair_def<Name, &run<M>, params>();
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
        // Long pairs take the Python function, which Ctrl-C can stop: here
        // no signal handler can run until the table is done.
        if (is_long(a, b)) return std::nullopt;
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
