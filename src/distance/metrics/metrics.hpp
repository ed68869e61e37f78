// Method records of the metric functions, registered by the module body in
// its ordered table.
#pragma once
#include "py/python.hpp"

namespace distance::metrics {

extern PyMethodDef prefix_distance_def, prefix_similarity_def, prefix_normalized_distance_def,
    prefix_normalized_similarity_def;
extern PyMethodDef postfix_distance_def, postfix_similarity_def, postfix_normalized_distance_def,
    postfix_normalized_similarity_def;

}  // namespace distance::metrics
