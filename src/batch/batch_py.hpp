// The batch functions of the module: extract, extract_one, extract_iter and
// cdist.
#pragma once
#include <optional>

#include "batch/scorer_type.hpp"
#include "py/types.hpp"

namespace process {

extern PyMethodDef extract_def;
extern PyMethodDef extract_one_def;
extern PyMethodDef extract_iter_def;
extern PyMethodDef cdist_def;

// The body of the built-in scorer a selector stands for, as its Python
// function runs it: missing input, processor, conversion, cutoff rule.
using ScorerBody = py::Result<double> (*)(PyObject* s1, PyObject* s2, PyObject* processor,
                                          std::optional<double> score_cutoff);
ScorerBody scorer_body(ScorerType selector) noexcept;

}  // namespace process
