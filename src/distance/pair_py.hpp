// The front of the Gotoh and n-gram functions: parameters `s1, s2, *,
// <options>, processor, score_cutoff`; no missing-input rule; both inputs go
// through the processor and are converted, s1 first; the score is a float.
#pragma once
#include <optional>

#include "distance/same_kind.hpp"
#include "py/args.hpp"
#include "py/error.hpp"
#include "py/types.hpp"
#include "types/seq_py.hpp"

namespace distance {

// The converted pair. A `Bytes` sequence borrows the buffer of its processed
// object, which the pair keeps referenced.
struct ConvertedPair {
    types::ProcessedArgs processed;
    types::Seq s1, s2;
};

inline py::Result<ConvertedPair> convert_pair(PyObject* s1, PyObject* s2, PyObject* processor) noexcept {
    SV_TRY(types::ProcessedArgs processed, types::get_processed_args(s1, s2, processor));
    SV_TRY(types::Seq seq1, types::extract_single(processed.s1.get()));
    SV_TRY(types::Seq seq2, types::extract_single(processed.s2.get()));
    return ConvertedPair{std::move(processed), std::move(seq1), std::move(seq2)};
}

// Binds the arguments; the common call (two inputs, no options) is answered
// inline.
template <size_t N>
py::Status bind_pair_args(const char* fname, const py::Param (&params)[N], PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, py::Args<N>& a) noexcept {
    if (kwnames == nullptr && nargs == 2) {
        a.v[0] = args[0];
        a.v[1] = args[1];
        return py::ok();
    }
    return py::Signature(fname, params).bind(args, nargs, kwnames, a);
}

// What follows the options, which the caller has read: the cutoff, then the
// processed and converted pair, scored by score(s1, s2, cutoff); nullopt from
// it (inputs of two kinds) is the ValueError kMismatchedKinds.
template <size_t N, class Score>
py::Result<py::Ref> score_pair(const py::Args<N>& a, Score&& score) {
    SV_TRY(std::optional<double> cutoff, py::optional_arg("score_cutoff", a[N - 1], py::to_f64));
    SV_TRY(ConvertedPair pair, convert_pair(a[0], a[1], a[N - 2]));
    const std::optional<double> v = score(pair.s1, pair.s2, cutoff);
    if (!v) return py::Error::value_error(kMismatchedKinds);
    return py::check(PyFloat_FromDouble(*v));
}

// The function Name over run(fname, args, nargs, kwnames), behind the
// exception barrier, with its text signature from the parameter table.
template <py::Literal Name, auto Run>
PyObject* pair_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::entry([&] { return Run(Name.s, args, nargs, kwnames); });
}

template <py::Literal Name, auto Run, const auto& Params>
PyMethodDef pair_def() noexcept {
    return py::fastcall_def(Name.s, &pair_entry<Name, Run>, py::TextSignature<Name, Params>::text.data());
}

}  // namespace distance
