// Optimal string alignment (OSA) distance: the unit-cost Levenshtein
// distance plus the exchange of two neighbouring elements as one edit, with
// no element edited again after an exchange.
//
// Bit vectors, as for the Levenshtein distance (Myers' algorithm in Hyyro's
// formulation, see levenshtein.hpp), with Hyyro's transposition term: a
// diagonal step of the column may also be free because two pattern rows
// match the text element and its predecessor crosswise. With PM the match
// mask of the current text element, PM' that of the previous one and D0'
// the previous column's diagonal-zero vector,
//
//     TR = ((~D0' & PM) << 1) & PM'
//
// marks rows r where pattern[r - 1] matches the current element,
// pattern[r] the previous one, and the previous column did not already get
// a free diagonal step at row r - 1; TR joins D0 like the match mask does.
// Everything moves towards higher bits only, so patterns longer than one
// word carry the shifted bit of TR from word to word just like HP and HN,
// and the addition carries explicitly.
//
// The common prefix and suffix are stripped first: they never change the
// distance (an exchange that reached into an equal end could be replaced by
// matching that end and editing one element less). The distance is
// symmetric, so the shorter input is the pattern, and when both fit in a
// word the longer one is, so that the loop runs over the shorter.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/pattern_mask.hpp"

namespace algorithms {

namespace detail {

// OSA distance of a pattern of 1 <= m <= 64 elements (masks in pm) against
// text.
template <class PM, Element T>
uint64_t osa_word(const PM& pm, size_t m, std::span<const T> text) noexcept {
    uint64_t VP = ~uint64_t{0}, VN = 0, D0 = 0, PM_prev = 0;
    uint64_t score = m;
    const uint64_t last = uint64_t{1} << (m - 1);
    for (const T c : text) {
        const uint64_t Eq = pm.get(c);
        const uint64_t TR = ((~D0 & Eq) << 1) & PM_prev;
        D0 = (((Eq & VP) + VP) ^ VP) | Eq | VN | TR;
        const uint64_t HP = VN | ~(D0 | VP);
        const uint64_t HN = VP & D0;
        score += (HP & last) != 0;
        score -= (HN & last) != 0;
        const uint64_t HPs = (HP << 1) | 1;
        const uint64_t HNs = HN << 1;
        VP = HNs | ~(D0 | HPs);
        VN = HPs & D0;
        PM_prev = Eq;
    }
    return score;
}

// The same for a pattern of more than 64 elements, every word of every
// column.
template <Element T>
uint64_t osa_multi(const PatternMaskMulti& pm, size_t m, std::span<const T> text, parallel::Stop& stop) {
    const size_t B = pm.blocks();
    parallel::Ticker tick(stop, ticks_per_check(B));
    struct Word {
        uint64_t vp = ~uint64_t{0};
        uint64_t vn = 0;
        uint64_t d0 = 0;
    };
    std::vector<Word> words(B);
    // The previous element's masks. A sparse mask hands out one scratch row
    // that the next lookup overwrites, so its rows are copied.
    std::vector<uint64_t> prev_copy(pm.sparse() ? B : 0, 0);
    std::vector<uint64_t> zeros(B, 0);
    const uint64_t* prev = zeros.data();
    const uint64_t last = uint64_t{1} << ((m - 1) % 64);
    uint64_t score = m;
    for (const T c : text) {
        tick();
        const uint64_t* Eq = pm.get(c);
        uint64_t carry = 0;       // of the addition
        uint64_t hp_in = 1;       // top bit of the word below's HP (the row above row 1 grows by one)
        uint64_t hn_in = 0;       // top bit of the word below's HN
        uint64_t tr_in = 0;       // top bit of the word below's ~D0' & PM
        uint64_t hp = 0, hn = 0;
        for (size_t b = 0; b < B; ++b) {
            Word& w = words[b];
            const uint64_t eq = Eq[b];
            const uint64_t x = ~w.d0 & eq;
            const uint64_t TR = ((x << 1) | tr_in) & prev[b];
            tr_in = x >> 63;
            const uint64_t sum = addc(eq & w.vp, w.vp, carry, carry);
            const uint64_t D0 = (sum ^ w.vp) | eq | w.vn | TR;
            hp = w.vn | ~(D0 | w.vp);
            hn = w.vp & D0;
            const uint64_t HPs = (hp << 1) | hp_in;
            const uint64_t HNs = (hn << 1) | hn_in;
            hp_in = hp >> 63;
            hn_in = hn >> 63;
            w.vp = HNs | ~(D0 | HPs);
            w.vn = HPs & D0;
            w.d0 = D0;
        }
        score += (hp & last) != 0;
        score -= (hn & last) != 0;
        if (pm.sparse()) {
            std::copy(Eq, Eq + B, prev_copy.begin());
            prev = prev_copy.data();
        } else {
            prev = Eq;
        }
    }
    return score;
}

}  // namespace detail

// OSA distance of s1 and s2. Long inputs poll `stop` (parallel::Stopped
// when it ends the call).
template <Element T>
uint64_t osa_distance(std::span<const T> s1, std::span<const T> s2, parallel::Stop& stop = parallel::Stop::never()) {
    const Affix<T> a = strip_affix(s1, s2);
    std::span<const T> p = a.s1, t = a.s2;
    if (p.size() > t.size()) std::swap(p, t);
    if (p.empty()) return t.size();
    if (p.size() <= 64) {
        // One word holds either input: the shorter is the better text.
        if (t.size() <= 64) std::swap(p, t);
        return with_pattern64(p, [&](const auto& pm) { return detail::osa_word(pm, p.size(), t); });
    }
    const PatternMaskMulti pm(p);
    return detail::osa_multi(pm, p.size(), t, stop);
}

}  // namespace algorithms
