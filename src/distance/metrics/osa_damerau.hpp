// The two families that count an exchange of neighbours as one edit:
// optimal string alignment (no element edited twice) and the unrestricted
// Damerau-Levenshtein distance. Both normalise by max(l1, l2), and neither
// kernel takes a bound: every cutoff is applied to the finished distance. A
// Damerau-Levenshtein table too large for memory throws std::bad_alloc.
#pragma once
#include <algorithm>

#include "algorithms/damerau_levenshtein.hpp"
#include "algorithms/osa.hpp"
#include "distance/metrics/family.hpp"

namespace distance::metrics {

template <class Kernel>
struct SwapFamily : NoOption {
    static constexpr bool stoppable = Kernel::stoppable;

    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option& opt,
                                   const Cutoff<K, false>& cutoff) {
        return compute<K>(a, b, opt, cutoff, parallel::Stop::never());
    }
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&, parallel::Stop& stop) {
        const uint64_t d = Kernel{}(a, b, stop);
        const uint64_t n = std::max(a.size(), b.size());
        if constexpr (K == Kind::distance) return d;
        else if constexpr (K == Kind::similarity) return d > n ? 0 : n - d;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(d, n);
        else return normalized_similarity(d, n);
    }
};

// Bit-parallel: half a second for two texts of 100,000.
struct OsaKernel {
    static constexpr bool stoppable = true;
    template <class T>
    uint64_t operator()(std::span<const T> a, std::span<const T> b, parallel::Stop& stop) const {
        return algorithms::osa_distance(a, b, stop);
    }
};
// A table: seconds for two texts of 20,000.
struct DamerauLevenshteinKernel {
    static constexpr bool stoppable = true;
    template <class T>
    uint64_t operator()(std::span<const T> a, std::span<const T> b, parallel::Stop& stop) const {
        return algorithms::damerau_levenshtein_distance(a, b, stop);
    }
};

using Osa = SwapFamily<OsaKernel>;
using DamerauLevenshtein = SwapFamily<DamerauLevenshteinKernel>;
static_assert(Family<Osa> && Family<DamerauLevenshtein>);

}  // namespace distance::metrics
