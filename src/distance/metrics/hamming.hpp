// The Hamming family: positions that differ over the common length, plus
// (with `pad`, the default) the surplus of the longer input. Without `pad`
// only inputs of equal length are compared. Normaliser: max(l1, l2).
#pragma once
#include <algorithm>

#include "algorithms/hamming.hpp"
#include "distance/metrics/family.hpp"

namespace distance::metrics {

struct Hamming {
    struct Option {
        bool pad = true;
    };
    static constexpr bool float_scores = false;

    static constexpr const char* check(size_t len1, size_t len2, const Option& opt) noexcept {
        return !opt.pad && len1 != len2 ? "Sequences are not the same length." : nullptr;
    }

    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&) noexcept {
        // Without pad the lengths are equal here, so the surplus is 0.
        const uint64_t d = algorithms::hamming_distance(a, b);
        const uint64_t n = std::max(a.size(), b.size());
        if constexpr (K == Kind::distance) return d;
        else if constexpr (K == Kind::similarity) return d > n ? 0 : n - d;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(d, n);
        else return normalized_similarity(d, n);
    }
};
static_assert(Family<Hamming>);

}  // namespace distance::metrics
