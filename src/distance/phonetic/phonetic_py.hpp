// The Soundex functions of the module.
#pragma once
#include "py/error.hpp"

namespace distance::phonetic {

// Adds soundex_encode, soundex_distance, soundex_similarity,
// soundex_normalized_similarity and soundex_normalized_distance, in this
// order; stops at the first failure.
py::Status register_in(PyObject* module) noexcept;

}  // namespace distance::phonetic
