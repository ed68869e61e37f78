// The optimal-string-alignment functions: the distance with exchanges of
// neighbours (no element edited twice), its similarity against max(l1, l2)
// and the two normalised values. The kernel takes no bound: every cutoff is
// applied to the finished distance.
#include <algorithm>

#include "algorithms/osa.hpp"
#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

struct Osa : NoOption {
    template <Kind K, class T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&) {
        const uint64_t d = algorithms::osa_distance(a, b);
        const uint64_t n = std::max(a.size(), b.size());
        if constexpr (K == Kind::distance) return d;
        else if constexpr (K == Kind::similarity) return d > n ? 0 : n - d;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(d, n);
        else return normalized_similarity(d, n);
    }
};

}  // namespace

SV_METRIC(Osa, distance, osa_distance,
          "osa_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Osa, similarity, osa_similarity,
          "osa_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Osa, normalized_distance, osa_normalized_distance,
          "osa_normalized_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Osa, normalized_similarity, osa_normalized_similarity,
          "osa_normalized_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace distance::metrics
