// The OSA and Damerau-Levenshtein functions; the families are in
// osa_damerau.hpp.
#include "distance/metrics/osa_damerau.hpp"

#include "distance/metrics/frame_py.hpp"
#include "distance/metrics/metrics_py.hpp"

namespace distance::metrics {

// Osa is SwapFamily<OsaKernel>, which derives from NoOption, so the family is named directly with
// no Args struct to read an option.
SV_METRIC(Osa, distance, osa_distance);
SV_METRIC(Osa, similarity, osa_similarity);
SV_METRIC(Osa, normalized_distance, osa_normalized_distance);
SV_METRIC(Osa, normalized_similarity, osa_normalized_similarity);

// DamerauLevenshtein fills a table, and for a long pair its allocation may throw std::bad_alloc.
SV_METRIC(DamerauLevenshtein, distance, damerau_levenshtein_distance);
SV_METRIC(DamerauLevenshtein, similarity, damerau_levenshtein_similarity);
SV_METRIC(DamerauLevenshtein, normalized_distance, damerau_levenshtein_normalized_distance);
SV_METRIC(DamerauLevenshtein, normalized_similarity, damerau_levenshtein_normalized_similarity);

}  // namespace distance::metrics
