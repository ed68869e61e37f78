// The eleven ratio scorers as Python functions, and the frame of their
// bodies.
//
// A body takes the two inputs as Python objects, the optional processor
// (nullptr or None: none) and the optional cutoff, and runs the whole road
// of one call: the missing-input test (0.0), the processor, conversion, the
// scoring step and the cutoff rule. The Python functions call them, and so
// can any caller that scores Python objects one pair at a time.
#pragma once
#include "py/error.hpp"
#include "scorers/byte_scorers.hpp"
#include "types/seq.hpp"

namespace fuzz {

// The scoring step of a scorer on two converted inputs (scorers/steps.hpp).
using Step = double (*)(const types::Seq& a, const types::Seq& b, ScoreCutoff c);

// The whole road of one call of a scorer whose scoring step is `step`.
py::Result<double> run_scorer(Step step, PyObject* s1, PyObject* s2, PyObject* processor,
                              ScoreCutoff score_cutoff) noexcept;

// The method records, in the module's registration order.
extern PyMethodDef fuzz_ratio_def;
extern PyMethodDef fuzz_qratio_def;
extern PyMethodDef fuzz_wratio_def;
extern PyMethodDef fuzz_partial_ratio_def;
extern PyMethodDef fuzz_partial_ratio_alignment_def;
extern PyMethodDef fuzz_token_sort_ratio_def;
extern PyMethodDef fuzz_token_set_ratio_def;
extern PyMethodDef fuzz_token_ratio_def;
extern PyMethodDef fuzz_partial_token_sort_ratio_def;
extern PyMethodDef fuzz_partial_token_set_ratio_def;
extern PyMethodDef fuzz_partial_token_ratio_def;

}  // namespace fuzz
