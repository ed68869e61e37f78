// The two routines on which every ratio scorer rests: the Indel ratio of two
// sequences, and the partial ratio (the best Indel ratio of the shorter
// input against any window of the longer). Templates over the element type;
// no Python.
//
// Scores are 100 x (1 - d / L) for an Indel distance d over a summed length
// L, computed in double precision and never rounded, so that every road to a
// score gives the same bits.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/partial_ratio.hpp"
#include "algorithms/pattern_mask.hpp"

namespace fuzz {

using ScoreCutoff = std::optional<double>;

// NaN means no cutoff: no score compares below NaN, so it rejects nothing.
inline ScoreCutoff effective_cutoff(ScoreCutoff c) noexcept {
    if (c && std::isnan(*c)) return std::nullopt;
    return c;
}

// The cutoff rule: below the cutoff the score is 0; equal passes.
inline double apply_cutoff(double score, ScoreCutoff c) noexcept { return c && score < *c ? 0.0 : score; }

// One maximum for every path: the non-NaN operand wins.
inline double max2(double a, double b) noexcept { return std::fmax(a, b); }

// The largest Indel distance over a summed length L that can still score at
// least c, plus room for rounding: (1 - c / 100) x L carries a relative error
// of a few units in the last place, far below one distance unit while L is
// below 2^50, so two units of room make the bound safe. A pair beyond the
// bound scores below c for certain; the exact comparison decides the rest.
// No bound where none can bite.
inline algorithms::Cutoff indel_bound(uint64_t lensum, ScoreCutoff c) noexcept {
    if (!c || !(*c > 0.0) || lensum >= (uint64_t{1} << 50)) return std::nullopt;
    const double cc = std::fmin(*c, 100.0);
    const uint64_t b = static_cast<uint64_t>(std::floor((1.0 - cc / 100.0) * static_cast<double>(lensum))) + 2;
    if (b >= lensum) return std::nullopt;
    return b;
}

inline double ratio_from_distance(uint64_t d, uint64_t lensum) noexcept {
    return 100.0 * (1.0 - static_cast<double>(d) / static_cast<double>(lensum));
}

// 100 x the normalised Indel similarity; 100 for two empty sequences. With a
// cutoff, a pair that cannot reach it may give 0 (the rule is not applied).
template <algorithms::Element T>
double indel_score(std::span<const T> a, std::span<const T> b, ScoreCutoff c = std::nullopt) {
    const uint64_t lensum = a.size() + b.size();
    if (lensum == 0) return 100.0;
    const uint64_t d = algorithms::indel_distance(a, b, indel_bound(lensum, c));
    if (d == algorithms::kExceeded) return 0.0;
    return ratio_from_distance(d, lensum);
}

// ---------------------------------------------------------------------------
// Window search.

struct WindowResult {
    double score = 0.0;
    size_t start = 0;
    size_t end = 0;
};

namespace detail {

// (1 - d / (n + w)) x 100 with d = n + w - 2 lcs.
inline double window_score(size_t n, size_t w, uint64_t lcs) noexcept {
    const uint64_t total = n + w;
    return (1.0 - static_cast<double>(total - 2 * lcs) / static_cast<double>(total)) * 100.0;
}

// The smallest LCS a window of length w needs to score strictly above best,
// less a safety margin (a window below it cannot beat best).
inline uint64_t window_need(size_t n, size_t w, double best) noexcept {
    if (!(best > 0.0)) return 0;
    const uint64_t total = n + w;
    if (total >= (uint64_t{1} << 50)) return 0;
    const double dmax = std::floor((1.0 - best / 100.0) * static_cast<double>(total)) + 2;
    if (dmax >= static_cast<double>(total)) return 0;
    const uint64_t k = static_cast<uint64_t>(dmax);
    return (total - k + 1) / 2;
}

}  // namespace detail

// Every window of hay in the fixed order (prefix windows shorter than the
// needle, full-length windows left to right, suffix windows shorter than
// the needle), keeping the first window of the best score and returning at
// the first 100. Windows that provably cannot beat the best so far are
// skipped without changing which window wins: the LCS of a window is at
// most the number of its elements that occur in the needle, and an LCS pass
// is told the LCS it must reach.
template <algorithms::Element T>
WindowResult window_search(std::span<const T> needle, std::span<const T> hay) {
    const size_t n = needle.size(), m = hay.size();
    if (n == 0) return {m == 0 ? 100.0 : 0.0, 0, 0};
    if (m == 0) return {0.0, 0, 0};
    WindowResult best;
    const T* h = hay.data();

    if (n <= 64) {
        return algorithms::with_pattern64(needle, [&](const auto& pm) -> WindowResult {
            const uint64_t nmask = algorithms::detail::low_bits(n);
            auto in_needle = [&](T c) -> size_t { return (pm.get(c) & nmask) != 0; };
            // Returns true at a window scoring 100.
            auto consider = [&](size_t s, size_t e, size_t useful) -> bool {
                const size_t w = e - s;
                const uint64_t upper = std::min<uint64_t>(useful, std::min(n, w));
                if (!(detail::window_score(n, w, upper) > best.score)) return false;
                const uint64_t need = detail::window_need(n, w, best.score);
                const uint64_t lcs = algorithms::detail::lcs_word(pm, n, std::span<const T>(h + s, w), need);
                const double sc = detail::window_score(n, w, lcs);
                if (sc > best.score) {
                    best = {sc, s, e};
                    if (sc == 100.0) return true;
                }
                return false;
            };
            const size_t pre = std::min(n, m);
            size_t useful = 0;
            for (size_t i = 1; i < pre; ++i) {
                useful += in_needle(h[i - 1]);
                if (consider(0, i, useful)) return best;
            }
            const size_t full = std::min(n, m);
            useful = 0;
            for (size_t i = 0; i < full; ++i) useful += in_needle(h[i]);
            const size_t last = m > n ? m - n : 0;
            for (size_t l = 0;; ++l) {
                if (consider(l, std::min(l + n, m), useful)) return best;
                if (l == last) break;
                useful += in_needle(h[l + n]);
                useful -= in_needle(h[l]);
            }
            size_t r = m >= n ? m - n + 1 : 0;
            useful = 0;
            for (size_t i = r; i < m; ++i) useful += in_needle(h[i]);
            for (; r < m; ++r) {
                if (consider(r, m, useful)) return best;
                useful -= in_needle(h[r]);
            }
            return best;
        });
    }

    // Long needles: an Indel pass per window, bounded by the best so far.
    auto consider = [&](size_t s, size_t e) -> bool {
        const size_t w = e - s;
        if (!(detail::window_score(n, w, std::min(n, w)) > best.score)) return false;
        const uint64_t total = n + w;
        algorithms::Cutoff bound;
        if (best.score > 0.0) bound = indel_bound(total, best.score);
        const uint64_t d = algorithms::indel_distance(needle, std::span<const T>(h + s, w), bound);
        if (d == algorithms::kExceeded) return false;
        const double sc = ratio_from_distance(d, total);
        if (sc > best.score) {
            best = {sc, s, e};
            if (sc == 100.0) return true;
        }
        return false;
    };
    for (size_t i = 1; i < std::min(n, m); ++i)
        if (consider(0, i)) return best;
    const size_t last = m > n ? m - n : 0;
    for (size_t l = 0; l <= last; ++l)
        if (consider(l, std::min(l + n, m))) return best;
    for (size_t r = m >= n ? m - n + 1 : 0; r < m; ++r)
        if (consider(r, m)) return best;
    return best;
}

// The window-search score of one direction; byte needles of at most 64
// bytes take the short-needle kernel, which gives the same score.
template <algorithms::Element T>
double partial_one_way(std::span<const T> needle, std::span<const T> hay) {
    if constexpr (sizeof(T) == 1) {
        if (needle.size() <= 64 && needle.size() <= hay.size())
            return algorithms::partial_ratio_ascii_fast(needle, hay);
    }
    return window_search(needle, hay).score;
}

// The partial ratio of two sequences: the shorter inside the longer, both
// directions when the lengths are equal.
template <algorithms::Element T>
double partial_ratio_vecs(std::span<const T> a, std::span<const T> b) {
    if (b.size() < a.size()) return partial_one_way(b, a);
    const double r = partial_one_way(a, b);
    if (r == 100.0 || a.size() != b.size()) return r;
    return max2(r, partial_one_way(b, a));
}

}  // namespace fuzz
