// The n-gram functions of the module.
#pragma once
#include "py/error.hpp"

namespace distance::ngram {

// Adds sorensen_dice and jaccard, in this order; stops at the first failure.
py::Status register_in(PyObject* module) noexcept;

}  // namespace distance::ngram
