// The Damerau-Levenshtein functions: the unrestricted distance with
// exchanges of neighbours, its similarity against max(l1, l2) and the two
// normalised values. The kernel takes no bound: every cutoff is applied to
// the finished distance. A table too large for memory surfaces as
// MemoryError through the entry barrier.
#include <algorithm>

#include "algorithms/damerau_levenshtein.hpp"
#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

struct DamerauLevenshtein : NoOption {
    template <Kind K, class T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&) {
        const uint64_t d = algorithms::damerau_levenshtein_distance(a, b);
        const uint64_t n = std::max(a.size(), b.size());
        if constexpr (K == Kind::distance) return d;
        else if constexpr (K == Kind::similarity) return d > n ? 0 : n - d;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(d, n);
        else return normalized_similarity(d, n);
    }
};

}  // namespace

SV_METRIC(DamerauLevenshtein, distance, damerau_levenshtein_distance,
          "damerau_levenshtein_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(DamerauLevenshtein, similarity, damerau_levenshtein_similarity,
          "damerau_levenshtein_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(DamerauLevenshtein, normalized_distance, damerau_levenshtein_normalized_distance,
          "damerau_levenshtein_normalized_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(DamerauLevenshtein, normalized_similarity, damerau_levenshtein_normalized_similarity,
          "damerau_levenshtein_normalized_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace distance::metrics
