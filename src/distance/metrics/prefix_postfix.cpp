// Common leading and trailing runs. No kernel: one scan that stops at the
// first unequal pair, directly on the two sequences.
#include <algorithm>

#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

// Length of the leading run of equal elements: mismatch scans only the first m = min(l1, l2)
// pairs, so b is never read past its end; for "abcx" and "abd", m = 3, the first unequal pair is
// at 2 and the answer is 2, and an empty input gives 0.
template <class T>
uint64_t common_prefix(std::span<const T> a, std::span<const T> b) noexcept {
    const auto m = std::min(a.size(), b.size());
    return static_cast<uint64_t>(std::mismatch(a.begin(), a.begin() + m, b.begin()).first - a.begin());
}

// Same scan from the back through reverse iterators: for "xabc" and "zbc", m = 3, c and b match, a
// and z differ, giving 2.
template <class T>
uint64_t common_suffix(std::span<const T> a, std::span<const T> b) noexcept {
    const auto m = std::min(a.size(), b.size());
    return static_cast<uint64_t>(std::mismatch(a.rbegin(), a.rbegin() + m, b.rbegin()).first - a.rbegin());
}

template <bool Suffix>
struct Affix : NoOption {
    template <Kind K, class T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&) noexcept {
        // r is at most min(l1, l2), so n - r below never wraps.
        const uint64_t r = Suffix ? common_suffix(a, b) : common_prefix(a, b);
        const uint64_t n = std::max(a.size(), b.size());
        // The cutoff argument is unnamed and unused here; the distance is what is left of the
        // longer input, so "abcx" and "abd" give n = 4, r = 2, distance 2 and similarity 2.
        if constexpr (K == Kind::distance) return n - r;
        else if constexpr (K == Kind::similarity) return r;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(n - r, n);
        else return normalized_similarity(n - r, n);
    }
};

using Prefix = Affix<false>;
using Postfix = Affix<true>;

}  // namespace

// A docstring that opens with the signature, a line of "--" and a blank line gives CPython's
// __text_signature__, which inspect reads.
SV_METRIC(Prefix, distance, prefix_distance, "prefix_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Prefix, similarity, prefix_similarity,
          "prefix_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Prefix, normalized_distance, prefix_normalized_distance,
          "prefix_normalized_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Prefix, normalized_similarity, prefix_normalized_similarity,
          "prefix_normalized_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Postfix, distance, postfix_distance,
          "postfix_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Postfix, similarity, postfix_similarity,
          "postfix_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Postfix, normalized_distance, postfix_normalized_distance,
          "postfix_normalized_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Postfix, normalized_similarity, postfix_normalized_similarity,
          "postfix_normalized_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace distance::metrics
