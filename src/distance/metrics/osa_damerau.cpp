// The two families that count an exchange of neighbours as one edit:
// optimal string alignment (no element edited twice) and the unrestricted
// Damerau-Levenshtein distance. Both normalise by max(l1, l2), and neither
// kernel takes a bound: every cutoff is applied to the finished distance. A
// Damerau-Levenshtein table too large for memory surfaces as MemoryError
// through the entry barrier.
#include <algorithm>

#include "algorithms/damerau_levenshtein.hpp"
#include "algorithms/osa.hpp"
#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

template <class Kernel>
struct SwapFamily : NoOption {
    template <Kind K, class T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&) {
        const uint64_t d = Kernel{}(a, b);
        const uint64_t n = std::max(a.size(), b.size());
        if constexpr (K == Kind::distance) return d;
        else if constexpr (K == Kind::similarity) return d > n ? 0 : n - d;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(d, n);
        else return normalized_similarity(d, n);
    }
};

struct OsaKernel {
    template <class T>
    uint64_t operator()(std::span<const T> a, std::span<const T> b) const {
        return algorithms::osa_distance(a, b);
    }
};
struct DamerauLevenshteinKernel {
    template <class T>
    uint64_t operator()(std::span<const T> a, std::span<const T> b) const {
        return algorithms::damerau_levenshtein_distance(a, b);
    }
};

using Osa = SwapFamily<OsaKernel>;
using DamerauLevenshtein = SwapFamily<DamerauLevenshteinKernel>;

}  // namespace

SV_METRIC(Osa, distance, osa_distance,
          "osa_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Osa, similarity, osa_similarity,
          "osa_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Osa, normalized_distance, osa_normalized_distance,
          "osa_normalized_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Osa, normalized_similarity, osa_normalized_similarity,
          "osa_normalized_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(DamerauLevenshtein, distance, damerau_levenshtein_distance,
          "damerau_levenshtein_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(DamerauLevenshtein, similarity, damerau_levenshtein_similarity,
          "damerau_levenshtein_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(DamerauLevenshtein, normalized_distance, damerau_levenshtein_normalized_distance,
          "damerau_levenshtein_normalized_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(DamerauLevenshtein, normalized_similarity, damerau_levenshtein_normalized_similarity,
          "damerau_levenshtein_normalized_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace distance::metrics
