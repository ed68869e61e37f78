// The Hamming functions; the family is in hamming.hpp.
#include "distance/metrics/hamming.hpp"

#include "distance/metrics/frame_py.hpp"
#include "distance/metrics/hamming_py.hpp"
#include "distance/metrics/metrics_py.hpp"

namespace distance::metrics {
namespace {

// The Family alias makes this a binding that binding_t uses as it is, while HammingPad supplies
// the keyword-only pad option and its reader.
struct HammingArgs : HammingPad {
    using Family = Hamming;
};

}  // namespace

// Each line defines the method record fname_def and, for these numeric kinds, the plain C entry
// point sorvane_fname, all four sharing pad.
SV_METRIC(HammingArgs, distance, hamming_distance);
SV_METRIC(HammingArgs, similarity, hamming_similarity);
SV_METRIC(HammingArgs, normalized_distance, hamming_normalized_distance);
SV_METRIC(HammingArgs, normalized_similarity, hamming_normalized_similarity);

}  // namespace distance::metrics
