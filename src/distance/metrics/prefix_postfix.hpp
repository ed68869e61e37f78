// Common leading and trailing runs: the similarity is the length of the run,
// the distance what is left of the longer input. Normaliser: max(l1, l2).
#pragma once
#include <algorithm>

#include "algorithms/prefix_postfix.hpp"
#include "distance/metrics/family.hpp"

namespace distance::metrics {

template <bool Suffix>
struct AffixFamily : NoOption {
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&) noexcept {
        const uint64_t r = Suffix ? algorithms::common_suffix_length(a, b) : algorithms::common_prefix_length(a, b);
        const uint64_t n = std::max(a.size(), b.size());
        if constexpr (K == Kind::distance) return n - r;
        else if constexpr (K == Kind::similarity) return r;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(n - r, n);
        else return normalized_similarity(n - r, n);
    }
};

using Prefix = AffixFamily<false>;
using Postfix = AffixFamily<true>;
static_assert(Family<Prefix> && Family<Postfix>);

}  // namespace distance::metrics
