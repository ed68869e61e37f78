// Longest common subsequence, and the Indel distance built on it.
//
// The LCS is computed column by column over the text with one bit per
// pattern position (the Allison-Dix / Crochemore et al. bit-vector
// recurrence): S starts as all ones, and each text element c with mask X
// turns S into (S + (S & X)) | (S & ~X). A zero bit at position i means that
// row i gained a match; the LCS is the count of zero bits over the pattern.
// Patterns longer than 64 elements use one word per 64 positions and carry
// the addition from word to word, which is the single-word recurrence on a
// longer integer.
//
// The Indel distance (insertions and deletions only) is len1 + len2 - 2 LCS.
//
// Cutoffs. An Indel-distance bound k turns into the smallest LCS that can
// still meet it, need = ceil((len1 + len2 - k) / 2). lcs_length answers 0
// whenever the LCS is below need, and stops as soon as the elements left
// cannot lift it to need; indel_distance answers kExceeded when the distance
// is above k, after two cheap lower bounds (the length difference and a byte
// histogram) have had their chance to say so without any LCS work.
//
// The LCS is symmetric, so the shorter input is made the pattern: fewer
// words per column, and the single-word path more often (when both fit in
// one word, the longer is the pattern and the loop runs over the shorter).
//
// Long patterns: only the cells of alignments within an Indel bound k
// matter, a diagonal band of k + 1 diagonals. With k <= 63 a single word
// slides down the band; wider bands update only the words they touch. A
// bound comes from the cutoff, or, without one, from a first guess that is
// widened until the band's result is known exact (an LCS that meets the
// band's own need).
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/pattern_mask.hpp"

namespace algorithms {

namespace detail {

// a + b + carry_in; carry_out receives the carry (0 or 1).
inline uint64_t addc(uint64_t a, uint64_t b, uint64_t carry_in, uint64_t& carry_out) noexcept {
    unsigned __int128 s = static_cast<unsigned __int128>(a) + b + carry_in;
    carry_out = static_cast<uint64_t>(s >> 64);
    return static_cast<uint64_t>(s);
}

inline uint64_t low_bits(size_t n) noexcept { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The smallest LCS whose Indel distance is at most k (0 when there is no
// bound or it cannot bite).
inline uint64_t lcs_need(uint64_t len_sum, const Cutoff& k) noexcept {
    if (!k || *k >= len_sum) return 0;
    return (len_sum - *k + 1) / 2;
}

// Single-word LCS of a pattern of m <= 64 elements against `text`. With
// need > 0, returns 0 as soon as the LCS cannot reach need. The check can
// only fire once fewer than need elements are left, so the loop runs without
// it until then.
template <class PM, Element T>
uint64_t lcs_word(const PM& pm, size_t m, std::span<const T> text, uint64_t need) noexcept {
    const uint64_t mask = low_bits(m);
    uint64_t S = ~uint64_t{0};
    const size_t n = text.size();
    const T* t = text.data();
    size_t i = 0;
    if (need > 0) {
        size_t free_run = need <= n ? n - need : 0;
        for (; i < free_run; ++i) {
            uint64_t u = S & pm.get(t[i]);
            S = (S + u) | (S - u);
        }
        for (; i < n; ++i) {
            uint64_t u = S & pm.get(t[i]);
            S = (S + u) | (S - u);
            if (static_cast<uint64_t>(std::popcount(~S & mask)) + (n - i - 1) < need) return 0;
        }
        return static_cast<uint64_t>(std::popcount(~S & mask));
    }
    for (; i < n; ++i) {
        uint64_t u = S & pm.get(t[i]);
        S = (S + u) | (S - u);
    }
    return static_cast<uint64_t>(std::popcount(~S & mask));
}

// Multi-word LCS: pattern of m > 64 elements in pm, text of n >= m.
//
// With a band (half-width e, see below), each column updates only the words
// that hold rows of the diagonals [m - n - e, e]: the cells an alignment of
// Indel cost at most 2e + (n - m) can use. The carry out of a word is the
// horizontal difference of its last row, so a first active word given carry
// 0 sees the row above it as not growing any more: a real (shorter) common
// subsequence. Words below the band are untouched, as if their rows had not
// grown past the row above. Every value is therefore the length of a real
// common subsequence, never above the true LCS, and exact wherever the best
// alignment stays inside the band.
//
// Gives up with 0 once the LCS so far plus the text left falls below need
// (need 0: never). The result carries the column where it gave up and the
// LCS it had then, for estimating a wider band.
struct LcsPass {
    uint64_t lcs;
    size_t column = 0;
    uint64_t seen = 0;
};

template <Element T>
LcsPass lcs_blocks(const PatternMaskMulti& pm, size_t m, std::span<const T> text, uint64_t need,
                   std::optional<size_t> band = std::nullopt, parallel::Stop& stop = parallel::Stop::never()) {
    const size_t B = pm.blocks();
    // The stop is polled between runs of columns: a poll inside the column
    // loop slowed it by a fifth.
    const size_t run = ticks_per_check(B);
    const size_t n = text.size();
    std::vector<uint64_t> S(B, ~uint64_t{0});
    uint64_t* s = S.data();
    const uint64_t last_mask = low_bits(m - 64 * (B - 1));
    auto zeros = [&](size_t b) {
        return static_cast<uint64_t>(std::popcount(~s[b] & (b + 1 == B ? last_mask : ~uint64_t{0})));
    };
    size_t fb = 0, lb = B - 1;
    uint64_t frozen = 0;  // zeros of the words above fb, which no longer change
    const ptrdiff_t lo_off = band ? static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(*band) : 0;
    const size_t free_run = need > 0 ? (need <= n ? n - need : 0) : n;
    size_t i = 0;
    // Without a band, two columns per pass over the words until the part
    // where the LCS is counted: each word is loaded and stored once for
    // both, and the two carry chains overlap. (Sparse masks hand out one row
    // at a time.)
    if (!band && !pm.sparse()) {
        while (i + 2 <= free_run) {
            stop.check_outlined();
            const size_t run_end = std::min(free_run, i + 2 * run);
            for (; i + 2 <= run_end; i += 2) {
                const uint64_t* X1 = pm.get(text[i]);
                const uint64_t* X2 = pm.get(text[i + 1]);
                uint64_t c1 = 0, c2 = 0;
                for (size_t b = 0; b < B; ++b) {
                    uint64_t w = s[b];
                    const uint64_t u1 = w & X1[b];
                    w = addc(w, u1, c1, c1) | (w - u1);
                    const uint64_t u2 = w & X2[b];
                    w = addc(w, u2, c2, c2) | (w - u2);
                    s[b] = w;
                }
            }
        }
    }
    for (size_t run_end = i; i < n; ++i) {
        if (i == run_end) {
            stop.check_outlined();
            run_end = std::min(n, i + run);
        }
        if (band) {
            const size_t j = i + 1;
            lb = (std::min(m, j + *band) - 1) / 64;
            const ptrdiff_t r_lo = static_cast<ptrdiff_t>(j) + lo_off;
            if (r_lo > 1) {
                const size_t nfb = std::min(static_cast<size_t>(r_lo - 1) / 64, lb);
                for (; fb < nfb; ++fb) frozen += zeros(fb);
            }
        }
        const uint64_t* X = pm.get(text[i]);
        uint64_t carry = 0;
        for (size_t b = fb; b <= lb; ++b) {
            const uint64_t u = s[b] & X[b];
            const uint64_t sum = addc(s[b], u, carry, carry);
            s[b] = sum | (s[b] - u);
        }
        // Counting costs a pass over the words: look every few columns only;
        // stopping a little later changes nothing but the time.
        if (i >= free_run && ((i & 7) == 7 || i + 1 == n)) {
            uint64_t lcs = frozen;
            for (size_t b = fb; b <= lb; ++b) lcs += zeros(b);
            if (lcs + (n - i - 1) < need) return {0, i + 1, lcs};
        }
    }
    uint64_t lcs = 0;
    for (size_t b = 0; b < B; ++b) lcs += zeros(b);
    return {lcs};
}

// LCS in a single sliding word: the band of diagonals [m - n - e, m - n + ...]
// that an Indel bound k = 2e + (n - m) <= 63 allows, bit i at column j
// standing for row j + s + i with s = (m - n) - e. Each column is the plain
// step on the window of the masks; the band then moves one row down: the
// top row leaves (its value is kept in `top`, the row above the band being
// seen as no longer growing, as for the first word of the block band) and a
// new bottom row enters with no gain over the row above (a real, shorter
// common subsequence). Values are never above the true LCS and exact when
// the best alignment stays inside the band.
//
// The Indel cost on the final diagonal never decreases along it, so the
// pass gives up (LCS 0) once it passes k. Otherwise the result is the LCS,
// or 0 when it is below need.
template <Element T>
LcsPass lcs_small_band(const PatternMaskMulti& pm, size_t m, std::span<const T> text, size_t e, uint64_t need) {
    const size_t n = text.size();
    const uint64_t k = 2 * e + (n - m);
    const ptrdiff_t s = static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(e);
    uint64_t S = ~uint64_t{0};
    uint64_t top = 0;                         // L of the band's top row
    const uint64_t diag = low_bits(e + 1) & ~uint64_t{1};  // rows 1..e below the top
    const T* t = text.data();
    const bool padded = pm.windows();
    for (size_t j = 1; j <= n; ++j) {
        const ptrdiff_t pos = std::max(static_cast<ptrdiff_t>(j) + s - 1, PatternMaskMulti::kMinWindow);
        const uint64_t X = padded ? PatternMaskMulti::extract_unchecked(pm.get(t[j - 1]), pos) : pm.window(t[j - 1], pos);
        const uint64_t u = S & X;
        S = (S + u) | (S - u);
        top += (~S) & 1;
        if ((j & 3) == 0 || j == n) {
            // Row j + m - n (bit e) on the final diagonal: its LCS and its
            // Indel cost (row + column - 2 LCS).
            const uint64_t lcs = top + static_cast<uint64_t>(std::popcount(~S & diag));
            const ptrdiff_t row = static_cast<ptrdiff_t>(j) + static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n);
            if (row >= 0 && static_cast<uint64_t>(row) + j - 2 * lcs > k) return {0, j, lcs};
            if (j == n) return {lcs >= need ? lcs : 0};
        }
        S = (S >> 1) | (uint64_t{1} << 63);
    }
    return {0};
}

// LCS of a pattern of m > 64 elements (the shorter input) against the text,
// 0 when below need. A bound k (with need derived from it) narrows the work
// to a band when the band is clearly narrower than the pattern; without one,
// long pairs try a band first and widen it until the result is known exact.
template <Element T>
uint64_t lcs_multi(std::span<const T> pattern, std::span<const T> text, uint64_t need, const Cutoff& cutoff,
                   parallel::Stop& stop) {
    const size_t m = pattern.size(), n = text.size(), diff = n - m;
    PatternMaskMulti pm(pattern, /*windows=*/diff <= 63);
    const size_t B = pm.blocks();
    auto narrow = [&](uint64_t k) { return k < n && (k / 64 + 2) * 4 < B * 3; };
    if (cutoff) {
        if (*cutoff < diff) return 0;
        if (*cutoff <= 63) return lcs_small_band(pm, m, text, (*cutoff - diff) / 2, need).lcs;
        if (!narrow(*cutoff)) return lcs_blocks(pm, m, text, need, std::nullopt, stop).lcs;
        return lcs_blocks(pm, m, text, need, (*cutoff - diff) / 2, stop).lcs;
    }
    // No bound. A band of bound k finds the LCS exactly when the Indel
    // distance is at most k, and then reports an LCS of at least
    // ceil((m + n - k) / 2); a smaller answer means a wider band is needed.
    // The first try is the single sliding word.
    LcsPass r{0};
    uint64_t k = 0;
    if (diff <= 63) {
        const size_t e = (63 - diff) / 2;
        k = 2 * e + diff;
        r = lcs_small_band(pm, m, text, e, lcs_need(m + n, k));
        if (r.lcs != 0) return r.lcs;
    }
    k = std::max<uint64_t>(diff, 127);
    for (bool first = true;; first = false) {
        if (!first || r.column > 0) {
            // The pass gave up after r.column columns having matched r.seen:
            // assume the unmatched share of the text so far for the rest.
            uint64_t next = first ? k : 2 * k;
            if (r.column > 0) {
                const double miss = static_cast<double>(r.column - std::min<uint64_t>(r.seen, r.column));
                const double est = 2.0 * miss * static_cast<double>(n) / static_cast<double>(r.column) + static_cast<double>(diff);
                next = std::max<uint64_t>(next, static_cast<uint64_t>(est * 1.25));
            }
            k = next;
        }
        if (!narrow(k) || B < 8) return lcs_blocks(pm, m, text, 0, std::nullopt, stop).lcs;
        r = lcs_blocks(pm, m, text, lcs_need(m + n, k), (k - diff) / 2, stop);
        if (r.lcs != 0) return r.lcs;
    }
}

// Sum over all byte values of |count in a - count in b|: a lower bound of
// the Indel distance (every unmatched surplus of a value costs one
// operation). Returns 0 (no bound) when an element is 256 or wider. The
// counters are 64-bit: inputs longer than 2^31 elements must not wrap them.
template <Element T>
uint64_t histogram_bound(std::span<const T> a, std::span<const T> b) noexcept {
    int64_t diff[256] = {};
    for (T v : a) {
        if constexpr (sizeof(T) > 1)
            if (v >= 256) return 0;
        ++diff[static_cast<size_t>(v)];
    }
    for (T v : b) {
        if constexpr (sizeof(T) > 1)
            if (v >= 256) return 0;
        --diff[static_cast<size_t>(v)];
    }
    uint64_t sum = 0;
    for (int64_t d : diff) sum += static_cast<uint64_t>(d < 0 ? -d : d);
    return sum;
}

}  // namespace detail

// LCS length of s1 and s2. With a cutoff k (an Indel-distance bound), the
// answer is 0 when the LCS is below ceil((len1 + len2 - k) / 2). Long inputs
// poll `stop` (parallel::Stopped when it ends the call).
template <Element T>
uint64_t lcs_length(std::span<const T> s1, std::span<const T> s2, Cutoff cutoff = std::nullopt,
                    parallel::Stop& stop = parallel::Stop::never()) {
    size_t m = s1.size(), n = s2.size();
    if (m == 0 || n == 0) return 0;
    const uint64_t need = detail::lcs_need(m + n, cutoff);
    if (need > std::min(m, n)) return 0;
    if (m > n) {
        std::swap(s1, s2);
        std::swap(m, n);
    }
    // The loop runs over the text: with both inputs within one word, the
    // shorter one is the better text.
    if (n <= 64)
        return with_pattern64(s2, [&](const auto& pm) { return detail::lcs_word(pm, n, s1, need); });
    if (m <= 64)
        return with_pattern64(s1, [&](const auto& pm) { return detail::lcs_word(pm, m, s2, need); });
    return detail::lcs_multi(s1, s2, need, need > 0 ? cutoff : Cutoff(), stop);
}

// Indel distance of s1 and s2; kExceeded when a cutoff is given and the
// distance is above it.
template <Element T>
uint64_t indel_distance(std::span<const T> s1, std::span<const T> s2, Cutoff cutoff = std::nullopt,
                        parallel::Stop& stop = parallel::Stop::never()) {
    if (cutoff && *cutoff < abs_diff(s1.size(), s2.size())) return kExceeded;
    Affix<T> a = strip_affix(s1, s2);
    const uint64_t total = a.s1.size() + a.s2.size();
    if (a.s1.empty() || a.s2.empty()) return cutoff && total > *cutoff ? kExceeded : total;
    if (cutoff) {
        // The middles differ at both ends, so at least one operation is left.
        if (*cutoff == 0) return kExceeded;
        // The histogram costs a 256-counter pass: worth it where the LCS
        // itself takes more than one word per column.
        if (std::min(a.s1.size(), a.s2.size()) > 64 && *cutoff < total &&
            detail::histogram_bound(a.s1, a.s2) > *cutoff)
            return kExceeded;
    }
    const uint64_t d = total - 2 * lcs_length(a.s1, a.s2, cutoff, stop);
    return cutoff && d > *cutoff ? kExceeded : d;
}

// LCS length with the common prefix and suffix counted in full; a cutoff
// acts as an Indel-distance bound on the two middles only (when their LCS
// cannot meet it they contribute 0).
template <Element T>
uint64_t lcs_seq_similarity(std::span<const T> s1, std::span<const T> s2, Cutoff cutoff = std::nullopt,
                            parallel::Stop& stop = parallel::Stop::never()) {
    Affix<T> a = strip_affix(s1, s2);
    return a.prefix + a.suffix + lcs_length(a.s1, a.s2, cutoff, stop);
}

// LCS of a prepared byte pattern of n <= 64 bytes against a byte text, with
// the cutoff convention of lcs_length. The pattern stays the pattern: the
// caller prepared it once for many texts.
inline uint64_t lcs_from_pm64(const PatternMask64& pm, size_t n, std::span<const uint8_t> text,
                              Cutoff cutoff = std::nullopt) noexcept {
    if (n == 0 || text.empty()) return 0;
    struct ByteView {
        const PatternMask64& pm;
        uint64_t get(uint8_t c) const noexcept { return pm.byte(c); }
    };
    const uint64_t need = detail::lcs_need(n + text.size(), cutoff);
    if (need > std::min<uint64_t>(n, text.size())) return 0;
    return detail::lcs_word(ByteView{pm}, n, text, need);
}

}  // namespace algorithms
