// The Indel and LCS-sequence families. Both rest on the LCS: the Indel
// distance is l1 + l2 - 2 LCS (normaliser l1 + l2), the lcs_seq distance
// max(l1, l2) - LCS (normaliser max(l1, l2)).
//
// Cutoffs become Indel-distance bounds for the kernels. For lcs_seq a bound
// t on max - LCS is the same as LCS >= max - t, which is the Indel bound
// l1 + l2 - 2 (max - t); the kernel then abandons pairs that cannot reach
// it, and the value it gives instead is never better than the cutoff.
#pragma once
#include <algorithm>

#include "algorithms/lcs.hpp"
#include "distance/metrics/bounds.hpp"
#include "distance/metrics/family.hpp"

namespace distance::metrics {

// Both are bit-parallel: a few tenths of a second for two texts of 100,000.
struct Indel : NoOption {
    static constexpr bool stoppable = true;
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option& opt,
                                   const Cutoff<K, false>& cutoff) {
        return compute<K>(a, b, opt, cutoff, parallel::Stop::never());
    }
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>& cutoff, parallel::Stop& stop) {
        using algorithms::kExceeded;
        const uint64_t n = a.size() + b.size();
        if constexpr (K == Kind::distance) {
            return algorithms::indel_distance(a, b, cutoff, stop);  // kExceeded: apply_cutoff gives cutoff + 1
        } else if constexpr (K == Kind::similarity) {
            if (!cutoff) return n - algorithms::indel_distance(a, b, std::nullopt, stop);
            if (*cutoff > n) return 0;
            const uint64_t d = algorithms::indel_distance(a, b, algorithms::Cutoff(n - *cutoff), stop);
            return d == kExceeded ? 0 : n - d;
        } else if constexpr (K == Kind::normalized_distance) {
            const uint64_t d = algorithms::indel_distance(a, b, bound_for_distance(cutoff, n), stop);
            return d == kExceeded ? 1.0 : normalized_distance(d, n);
        } else {
            const uint64_t d = algorithms::indel_distance(a, b, bound_for_similarity(cutoff, n), stop);
            return d == kExceeded ? 0.0 : normalized_similarity(d, n);
        }
    }
};
static_assert(Family<Indel>);

// The LCS, or a value at most the LCS whose max - value is above t when
// max - LCS is above t.
template <algorithms::Element T>
uint64_t lcs_within(std::span<const T> a, std::span<const T> b, std::optional<uint64_t> t, parallel::Stop& stop) {
    const uint64_t longest = std::max(a.size(), b.size()), shortest = std::min(a.size(), b.size());
    if (!t || *t >= longest) return algorithms::lcs_seq_similarity(a, b, std::nullopt, stop);
    if (longest - shortest > *t) return 0;  // the LCS is at most the shorter length
    return algorithms::lcs_seq_similarity(a, b, algorithms::Cutoff(2 * *t - (longest - shortest)), stop);
}

struct LcsSeq : NoOption {
    static constexpr bool stoppable = true;
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option& opt,
                                   const Cutoff<K, false>& cutoff) {
        return compute<K>(a, b, opt, cutoff, parallel::Stop::never());
    }
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>& cutoff, parallel::Stop& stop) {
        const uint64_t n = std::max(a.size(), b.size());
        if constexpr (K == Kind::distance) {
            return n - lcs_within(a, b, cutoff, stop);  // above the cutoff: apply_cutoff gives cutoff + 1
        } else if constexpr (K == Kind::similarity) {
            return algorithms::lcs_seq_similarity(a, b, std::nullopt, stop);
        } else if constexpr (K == Kind::normalized_distance) {
            return normalized_distance(n - lcs_within(a, b, bound_for_distance(cutoff, n), stop), n);
        } else {
            return normalized_similarity(n - lcs_within(a, b, bound_for_similarity(cutoff, n), stop), n);
        }
    }
};
static_assert(Family<LcsSeq>);

}  // namespace distance::metrics
