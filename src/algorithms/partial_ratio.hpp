// Partial ratio of a short byte needle (at most 64 bytes) inside a longer
// byte haystack: the best 0-100 Indel ratio of the needle against any
// window of the haystack, over the prefix windows shorter than the needle,
// every full-length window and the suffix windows shorter than the needle.
//
// An exact occurrence scores 100 and is looked for first, with a plain
// substring search. Otherwise each candidate window costs one single-word
// LCS pass; two observations spare most full-length windows without
// changing the best score:
// - a window whose first byte does not occur in the needle scores no more
//   than the window one to the right (dropping that byte loses no match,
//   and the next window holds the rest), and the last such window no more
//   than the suffix window one byte shorter;
// - the LCS of a window is at most the number of its bytes that occur in the
//   needle (counted with a sliding sum), so a window whose bound cannot beat
//   the best score so far is passed over.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "algorithms/lcs.hpp"
#include "algorithms/pattern_mask.hpp"

namespace algorithms {

namespace detail {
// (1 - d / (n + w)) * 100 in that order of operations, d the Indel distance.
inline double window_ratio(size_t n, size_t w, uint64_t lcs) noexcept {
    const uint64_t d = n + w - 2 * lcs;
    return (1.0 - static_cast<double>(d) / static_cast<double>(n + w)) * 100.0;
}
}  // namespace detail

// needle: n <= 64 bytes; haystack: m bytes. 100 for two empty inputs, 0 for
// an empty needle in a non-empty haystack and for a haystack shorter than
// the needle.
inline double partial_ratio_ascii_fast(std::span<const uint8_t> needle, std::span<const uint8_t> haystack) noexcept {
    const size_t n = needle.size(), m = haystack.size();
    if (n == 0) return m == 0 ? 100.0 : 0.0;
    if (m < n) return 0.0;
    const std::string_view hv(reinterpret_cast<const char*>(haystack.data()), m);
    const std::string_view nv(reinterpret_cast<const char*>(needle.data()), n);
    if (hv.find(nv) != std::string_view::npos) return 100.0;

    return with_pattern64(needle, [&](const auto& pm) -> double {
        const uint8_t* h = haystack.data();
        auto lcs = [&](const uint8_t* w, size_t len) { return detail::lcs_word(pm, n, std::span(w, len), 0); };
        double best = 0.0;
        for (size_t w = 1; w < n; ++w) {
            double s = detail::window_ratio(n, w, lcs(h, w));
            if (s > best) best = s;
        }
        // Full windows. `useful` counts the window's bytes found in the
        // needle.
        auto in_needle = [&](uint8_t c) -> size_t { return (pm.get(c) & detail::low_bits(n)) != 0; };
        size_t useful = 0;
        for (size_t i = 0; i < n; ++i) useful += in_needle(h[i]);
        for (size_t l = 0;; ++l) {
            const bool last = l == m - n;
            if (in_needle(h[l]) && detail::window_ratio(n, n, useful) > best) {
                double s = detail::window_ratio(n, n, lcs(h + l, n));
                if (s > best) best = s;
            }
            if (last) break;
            useful += in_needle(h[l + n]);
            useful -= in_needle(h[l]);
        }
        for (size_t w = n - 1; w >= 1; --w) {
            double s = detail::window_ratio(n, w, lcs(h + m - w, w));
            if (s > best) best = s;
        }
        return best;
    });
}

}  // namespace algorithms
