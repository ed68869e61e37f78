// Placeholder until the scorer bodies land.
#include "batch/batch_py.hpp"

namespace process {

namespace {
py::Result<double> missing(PyObject*, PyObject*, PyObject*, std::optional<double>) {
    return py::Error::type_error("scorer not built");
}
}  // namespace

ScorerBody scorer_body(ScorerType) noexcept { return missing; }

}  // namespace process
