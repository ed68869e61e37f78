// Jaro and Jaro-Winkler similarity.
//
// Jaro matches each element of s1, in order, with the first still unmatched
// equal element of s2 inside a window of w = max(l1, l2) / 2 - 1 positions
// on either side, then counts the matched pairs that disagree when the
// matched elements of both sides are read in order (transpositions t):
//
//     jaro = ((m / l1 + m / l2) + (m - floor(t / 2)) / m) / 3
//
// evaluated in exactly that order, so results agree to the last bit with
// other careful implementations of the textbook formula.
//
// The matching is done on bit sets instead of flag arrays. With the masks of
// s2 (bit k of mask(c) is set when s2[k] == c) and the set F of s2 positions
// already taken, the candidates of s1[p] are
//
//     mask(s1[p]) & window(p) & ~F
//
// and the lowest of them is exactly the first free equal position of the
// plain left-to-right scan; `x & -x` isolates it. For s2 of at most 64
// elements everything is one word per step; longer s2 use one word per 64
// positions and stop at the first word of the window with a candidate.
//
// Matches are taken in increasing order of p, so the matched elements of s1
// are recorded in order as they are found, and the matched positions of s2
// are read back in order from the bits of F.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/pattern_mask.hpp"

namespace algorithms {

namespace detail {

inline double jaro_formula(size_t m, size_t t, size_t l1, size_t l2) noexcept {
    const double md = static_cast<double>(m);
    return ((md / static_cast<double>(l1) + md / static_cast<double>(l2)) + static_cast<double>(m - t / 2) / md) /
           3.0;
}

// Bits lo .. hi-1 of a word, 0 <= lo < hi <= 64.
inline uint64_t bit_range(size_t lo, size_t hi) noexcept {
    const uint64_t upper = hi >= 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
    return upper & (~uint64_t{0} << lo);
}

// s2 of 1 to 64 elements, pm its masks.
template <Element T, class PM>
double jaro_word(std::span<const T> s1, std::span<const T> s2, size_t w, const PM& pm) noexcept {
    const size_t l1 = s1.size(), l2 = s2.size();
    const uint64_t all = bit_range(0, l2);
    // Positions p >= l2 + w have an empty window.
    const size_t end = std::min(l1, l2 + w);
    uint64_t taken = 0;
    T matched[64];  // at most l2 matches
    size_t m = 0;
    for (size_t p = 0; p < end; ++p) {
        const size_t lo = p > w ? p - w : 0;  // < l2, since p < l2 + w
        const size_t hi = std::min(l2, p + w + 1);
        const uint64_t cand = pm.get(s1[p]) & bit_range(lo, hi) & ~taken;
        if (cand != 0) {
            taken |= cand & (~cand + 1);
            matched[m++] = s1[p];
            if (taken == all) break;
        }
    }
    if (m == 0) return 0.0;
    size_t t = 0;
    for (size_t i = 0; taken != 0; ++i, taken &= taken - 1)
        t += matched[i] != s2[static_cast<size_t>(std::countr_zero(taken))];
    return jaro_formula(m, t, l1, l2);
}

// s2 of more than 64 elements.
template <Element T>
double jaro_blocks(std::span<const T> s1, std::span<const T> s2, size_t w, parallel::Stop& stop) {
    const size_t l1 = s1.size(), l2 = s2.size();
    PatternMaskMulti pm(s2);
    const size_t blocks = pm.blocks();
    // A row may scan every word of its window, about blocks of them.
    parallel::Ticker tick(stop, ticks_per_check(blocks));
    const size_t end = std::min(l1, l2 + w);
    std::vector<uint64_t> taken(blocks, 0);
    std::vector<T> matched;
    matched.reserve(std::min(l1, l2));
    for (size_t p = 0; p < end; ++p) {
        tick();
        const size_t lo = p > w ? p - w : 0;
        const size_t hi = std::min(l2, p + w + 1);  // > lo
        const uint64_t* row = pm.get(s1[p]);
        const size_t first = lo / 64, last = (hi - 1) / 64;
        for (size_t b = first; b <= last; ++b) {
            uint64_t cand = row[b] & ~taken[b];
            if (b == first) cand &= ~uint64_t{0} << (lo % 64);
            if (b == last) cand &= bit_range(0, hi - 64 * b);
            if (cand != 0) {
                taken[b] |= cand & (~cand + 1);
                matched.push_back(s1[p]);
                break;
            }
        }
    }
    const size_t m = matched.size();
    if (m == 0) return 0.0;
    size_t t = 0, i = 0;
    for (size_t b = 0; b < blocks; ++b)
        for (uint64_t x = taken[b]; x != 0; x &= x - 1)
            t += matched[i++] != s2[64 * b + static_cast<size_t>(std::countr_zero(x))];
    return jaro_formula(m, t, l1, l2);
}

}  // namespace detail

// Jaro similarity in [0, 1]: 1.0 for two empty sequences, 0.0 when exactly
// one is empty or nothing matches. May throw std::bad_alloc for s2 longer
// than 64 elements; long inputs poll `stop` (parallel::Stopped when it ends
// the call).
template <Element T>
double jaro(std::span<const T> s1, std::span<const T> s2, parallel::Stop& stop = parallel::Stop::never()) {
    const size_t l1 = s1.size(), l2 = s2.size();
    if (l1 == 0 || l2 == 0) return l1 == 0 && l2 == 0 ? 1.0 : 0.0;
    const size_t h = std::max(l1, l2) / 2;
    const size_t w = h == 0 ? 0 : h - 1;
    if (l2 <= 64)
        return with_pattern64(s2, [&](const auto& pm) { return detail::jaro_word(s1, s2, w, pm); });
    return detail::jaro_blocks(s1, s2, w, stop);
}

// Jaro-Winkler: below 0.7 the Jaro value itself; otherwise the common prefix
// of up to four elements raises it by prefix_weight per element towards 1,
// capped at 1. The weight is used as given: a negative one lowers the score
// (even below 0), an infinite one gives the cap or minus infinity. A bonus
// with a zero factor (no common prefix, or a Jaro value of 1 that leaves
// nothing to gain) is no bonus whatever the weight, although 0 x inf is NaN
// in floating point. A NaN weight that does enter gives NaN: the cap must
// not turn it into a perfect score, so its comparison lets NaN through.
template <Element T>
double jaro_winkler(std::span<const T> s1, std::span<const T> s2, double prefix_weight,
                    parallel::Stop& stop = parallel::Stop::never()) {
    const double j = jaro(s1, s2, stop);
    if (j < 0.7) return j;
    const size_t limit = std::min({s1.size(), s2.size(), size_t{4}});
    size_t p = 0;
    while (p < limit && s1[p] == s2[p]) ++p;
    if (p == 0 || j == 1.0) return j;
    const double r = j + (1.0 - j) * (static_cast<double>(p) * prefix_weight);
    return r > 1.0 ? 1.0 : r;
}

}  // namespace algorithms
