// The Gotoh functions of the module.
#pragma once
#include "py/error.hpp"

namespace distance::gotoh {

// Adds gotoh_distance, gotoh_similarity, gotoh_normalized_distance and
// gotoh_normalized_similarity, in this order; stops at the first failure.
py::Status register_in(PyObject* module) noexcept;

}  // namespace distance::gotoh
