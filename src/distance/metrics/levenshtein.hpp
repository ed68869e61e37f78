// The Levenshtein family: distance under per-operation costs (the option,
// default unit costs), the similarity against the largest possible distance,
// and the two normalised values.
//
// A cutoff becomes a kernel bound wherever it can: the kernel then narrows
// its band to the bound or gives up early, and answers kExceeded for a pair
// that the cutoff rejects anyway.
#pragma once
#include <algorithm>

#include "algorithms/levenshtein.hpp"
#include "distance/metrics/bounds.hpp"
#include "distance/metrics/family.hpp"

namespace distance::metrics {

struct Levenshtein {
    using Option = algorithms::LevenshteinWeights;
    static constexpr bool float_scores = false;
    // Bit vectors take a few tenths of a second for two texts of 100,000;
    // other costs a table, tens of seconds.
    static constexpr bool stoppable = true;
    static constexpr const char* check(size_t, size_t, const Option&) noexcept { return nullptr; }

    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option& w,
                                   const Cutoff<K, false>& cutoff) {
        return compute<K>(a, b, w, cutoff, parallel::Stop::never());
    }
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option& w,
                                   const Cutoff<K, false>& cutoff, parallel::Stop& stop) {
        using algorithms::kExceeded;
        const uint64_t W = algorithms::levenshtein_maximum(a.size(), b.size(), w);
        if constexpr (K == Kind::distance) {
            // kExceeded is above any cutoff it answers: apply_cutoff turns
            // it into cutoff + 1.
            return algorithms::levenshtein(a, b, w, cutoff, stop);
        } else if constexpr (K == Kind::similarity) {
            const uint64_t d = algorithms::levenshtein(a, b, w, std::nullopt, stop);
            return d > W ? 0 : W - d;
        } else if constexpr (K == Kind::normalized_distance) {
            const auto bound = bound_for_distance(cutoff, W);
            const uint64_t d = algorithms::levenshtein(a, b, w, bound, stop);
            if (d == kExceeded && bound) return 1.0;
            return std::min(normalized_distance(d, W), 1.0);
        } else {
            const auto bound = bound_for_similarity(cutoff, W);
            const uint64_t d = algorithms::levenshtein(a, b, w, bound, stop);
            if (d == kExceeded && bound) return 0.0;
            return normalized_similarity(d, W);
        }
    }
};
static_assert(Family<Levenshtein>);

}  // namespace distance::metrics
