// The prefix and postfix functions; the families are in prefix_postfix.hpp.
#include "distance/metrics/prefix_postfix.hpp"

#include "distance/metrics/frame_py.hpp"
#include "distance/metrics/metrics_py.hpp"

namespace distance::metrics {

// AffixFamily derives from NoOption, so Prefix and Postfix are named directly, with no Args
// struct; Prefix counts the common leading run through common_prefix_length.
SV_METRIC(Prefix, distance, prefix_distance);
SV_METRIC(Prefix, similarity, prefix_similarity);
SV_METRIC(Prefix, normalized_distance, prefix_normalized_distance);
SV_METRIC(Prefix, normalized_similarity, prefix_normalized_similarity);

// Postfix is AffixFamily<true>, scoring the common trailing run.
SV_METRIC(Postfix, distance, postfix_distance);
SV_METRIC(Postfix, similarity, postfix_similarity);
SV_METRIC(Postfix, normalized_distance, postfix_normalized_distance);
SV_METRIC(Postfix, normalized_similarity, postfix_normalized_similarity);

}  // namespace distance::metrics
