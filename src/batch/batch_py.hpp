// The batch functions of the module: extract, extract_one, extract_iter and
// cdist.
#pragma once
#include "batch/scorer_type.hpp"
#include "py/error.hpp"
#include "py/types.hpp"

namespace process {

extern PyMethodDef extract_def;
extern PyMethodDef extract_one_def;
extern PyMethodDef extract_iter_def;
extern PyMethodDef cdist_def;

// The selector named by a `scorer_name` argument. A name that selects no
// built-in scorer is an error unless the call has a scorer object of its
// own to use instead (custom_allowed).
py::Result<ScorerType> read_scorer_name(PyObject* name, bool custom_allowed) noexcept;

}  // namespace process
