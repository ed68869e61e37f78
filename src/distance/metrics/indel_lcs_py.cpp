// The Indel and LCS-sequence functions; the families are in indel_lcs.hpp.
#include "distance/metrics/indel_lcs.hpp"

#include "distance/metrics/frame_py.hpp"
#include "distance/metrics/metrics_py.hpp"

namespace distance::metrics {

// Four kinds per family, in the order their records are declared in metrics_py.hpp; the third name
// matches its record, as indel_distance matches indel_distance_def.
SV_METRIC(Indel, distance, indel_distance);
SV_METRIC(Indel, similarity, indel_similarity);
SV_METRIC(Indel, normalized_distance, indel_normalized_distance);
SV_METRIC(Indel, normalized_similarity, indel_normalized_similarity);

// LcsSeq, like Indel, is named directly, with no Args struct beside it.
SV_METRIC(LcsSeq, distance, lcs_seq_distance);
SV_METRIC(LcsSeq, similarity, lcs_seq_similarity);
SV_METRIC(LcsSeq, normalized_distance, lcs_seq_normalized_distance);
SV_METRIC(LcsSeq, normalized_similarity, lcs_seq_normalized_similarity);

}  // namespace distance::metrics
