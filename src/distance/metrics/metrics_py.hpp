// Method records of the metric functions, registered by the module body in
// its ordered table.
#pragma once
#include "py/python.hpp"

namespace distance::metrics {

// Each line declares one family's four records in the fixed order distance, similarity,
// normalized_distance, normalized_similarity; each matches an SV_METRIC line whose third name is
// the record's name without _def, as levenshtein_distance in levenshtein_py.cpp.
extern PyMethodDef levenshtein_distance_def, levenshtein_similarity_def, levenshtein_normalized_distance_def,
    levenshtein_normalized_similarity_def;
extern PyMethodDef hamming_distance_def, hamming_similarity_def, hamming_normalized_distance_def,
    hamming_normalized_similarity_def;
extern PyMethodDef indel_distance_def, indel_similarity_def, indel_normalized_distance_def,
    indel_normalized_similarity_def;
extern PyMethodDef jaro_distance_def, jaro_similarity_def, jaro_normalized_distance_def,
    jaro_normalized_similarity_def;
extern PyMethodDef jaro_winkler_distance_def, jaro_winkler_similarity_def, jaro_winkler_normalized_distance_def,
    jaro_winkler_normalized_similarity_def;
extern PyMethodDef lcs_seq_distance_def, lcs_seq_similarity_def, lcs_seq_normalized_distance_def,
    lcs_seq_normalized_similarity_def;
extern PyMethodDef osa_distance_def, osa_similarity_def, osa_normalized_distance_def, osa_normalized_similarity_def;
// Osa and DamerauLevenshtein are both SwapFamily instances in osa_damerau.hpp, and their records
// sit side by side as their SV_METRIC lines do in osa_damerau_py.cpp.
extern PyMethodDef damerau_levenshtein_distance_def, damerau_levenshtein_similarity_def,
    damerau_levenshtein_normalized_distance_def, damerau_levenshtein_normalized_similarity_def;
// metrics.hpp declares these same prefix and postfix records; repeating an extern declaration of
// the same type is allowed.
extern PyMethodDef prefix_distance_def, prefix_similarity_def, prefix_normalized_distance_def,
    prefix_normalized_similarity_def;
extern PyMethodDef postfix_distance_def, postfix_similarity_def, postfix_normalized_distance_def,
    postfix_normalized_similarity_def;

}  // namespace distance::metrics
