// The eleven ratio scorers as Python functions, and their scorer bodies.
//
// A body takes the two inputs as Python objects, the optional processor
// (nullptr or None: none) and the optional cutoff, and runs the whole road
// of one call: the missing-input test (0.0), the processor, conversion, the
// scoring step and the cutoff rule. The Python functions call them, and so
// can any caller that scores Python objects one pair at a time.
#pragma once
#include "py/error.hpp"
#include "scorers/byte_scorers.hpp"

namespace fuzz {

py::Result<double> fuzz_ratio(PyObject* s1, PyObject* s2, PyObject* processor, ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_qratio(PyObject* s1, PyObject* s2, PyObject* processor, ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_wratio(PyObject* s1, PyObject* s2, PyObject* processor, ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_partial_ratio(PyObject* s1, PyObject* s2, PyObject* processor,
                                      ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_token_sort_ratio(PyObject* s1, PyObject* s2, PyObject* processor,
                                         ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_partial_token_sort_ratio(PyObject* s1, PyObject* s2, PyObject* processor,
                                                 ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_token_set_ratio(PyObject* s1, PyObject* s2, PyObject* processor,
                                        ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_partial_token_set_ratio(PyObject* s1, PyObject* s2, PyObject* processor,
                                                ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_token_ratio(PyObject* s1, PyObject* s2, PyObject* processor,
                                    ScoreCutoff score_cutoff) noexcept;
py::Result<double> fuzz_partial_token_ratio(PyObject* s1, PyObject* s2, PyObject* processor,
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
