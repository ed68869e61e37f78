// `cosine_similarity_matrix(a, b)`: the dot product of every row of `a` with
// every row of `b`, as (flat_scores, nq, nc).
#pragma once
#include "py/python.hpp"

namespace search {

extern PyMethodDef cosine_similarity_matrix_def;

}  // namespace search
