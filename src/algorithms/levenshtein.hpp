// Levenshtein distance: unit costs by bit vectors, any other costs by a
// two-row dynamic program.
//
// Unit costs use Myers' bit-vector algorithm in Hyyro's formulation: the
// vertical differences of one DP column (+1, 0, -1 between neighbouring
// rows) are kept as two bit vectors VP and VN over the pattern positions, and
// a text element turns them into the next column with a dozen word
// operations. The score of the last row is tracked on the side. The common
// prefix and suffix are stripped first, since they never change the
// distance. The pattern is the shorter input, except that when both fit in
// one word the longer one is, so that the loop runs over the shorter; a long
// text against a one-word pattern runs as two half chains (see
// myers_word_split).
//
// Long patterns would need ceil(m / 64) words per column. Most of them are
// wasted when the distance is small: a cell (r, j) can only lie on an
// alignment of cost at most k when |r - j| + |(m - r) - (n - j)| <= k, a
// diagonal band of k + 1 diagonals. Three engines follow from that:
//
// - small band: a single 64-bit word slides down the diagonal (Hyyro 2003);
//   the pattern bits under the band are cut out of the multi-word masks with
//   one shift pair per column. Exact whenever the distance is at most 63.
// - block band: the multi-word column restricted to the words that the band
//   touches, each word keeping the absolute score of its last row (as in
//   Myers' block algorithm), so that words can join at the bottom and leave
//   at the top.
// - full: every word of every column.
//
// Cells outside the band are never computed; the band algorithms treat them
// as reached by a plain horizontal or vertical run, which is the cost of a
// real alignment. Every value computed is therefore the cost of some
// alignment (never below the true distance), and exact for every cell whose
// optimal alignment stays inside the band, which holds for the final cell
// when the distance is at most k. Along the final diagonal the true values
// never decrease, so as soon as the tracked value on it passes k the
// distance is above k and the pass stops.
//
// Without a cutoff the band is widened until the distance fits inside it,
// starting from the small band and estimating the next width from how far
// the failed pass got; once a band would cover most of the columns' words
// the full engine runs instead.
//
// Other costs: the classic recurrence over two rows, with every sum
// saturating at 2^64 - 1 (costs up to that value are accepted, and a wrapped
// sum would make a huge distance look small). Two cost shapes reduce to the
// bit-vector kernels with the identical result: all three costs equal (a
// multiple of the unit distance), and a replacement no cheaper than a
// deletion plus an insertion (replacements never help, so the distance is
// fixed by the LCS).
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/pattern_mask.hpp"

namespace algorithms {

// Costs of one insertion (an element of s2 added), one deletion (an element
// of s1 removed) and one replacement.
struct LevenshteinWeights {
    uint64_t insert_cost = 1;
    uint64_t delete_cost = 1;
    uint64_t replace_cost = 1;

    bool is_unit() const noexcept { return insert_cost == 1 && delete_cost == 1 && replace_cost == 1; }
    friend bool operator==(const LevenshteinWeights&, const LevenshteinWeights&) = default;
};

// The largest distance two sequences of lengths l1 and l2 can have under
// the costs: the cheaper of deleting everything and inserting everything,
// and replacing the common length plus inserting or deleting the rest.
// Saturates at 2^64 - 1.
inline uint64_t levenshtein_maximum(uint64_t l1, uint64_t l2, const LevenshteinWeights& w) noexcept {
    uint64_t all = sat_add(sat_mul(w.delete_cost, l1), sat_mul(w.insert_cost, l2));
    uint64_t rep = l1 < l2 ? sat_add(sat_mul(w.replace_cost, l1), sat_mul(w.insert_cost, l2 - l1))
                           : sat_add(sat_mul(w.replace_cost, l2), sat_mul(w.delete_cost, l1 - l2));
    return std::min(all, rep);
}

namespace detail {

// Result of a band pass that may give up: the distance, or kExceeded with
// the column and the value at which the final diagonal passed the bound.
struct BandResult {
    uint64_t dist;
    size_t column = 0;
    uint64_t seen = 0;
};

// Unit distance of a pattern of 1 <= m <= 64 elements (masks in pm) against
// text. With Bounded, gives up with kExceeded once the last row's score can
// no longer come down to max (each remaining column lowers it by at most 1).
template <bool Bounded, class PM, Element T>
uint64_t myers_word(const PM& pm, size_t m, std::span<const T> text, uint64_t max) noexcept {
    uint64_t VP = ~uint64_t{0}, VN = 0;
    uint64_t score = m;
    const uint64_t last = uint64_t{1} << (m - 1);
    const size_t n = text.size();
    const T* t = text.data();
    for (size_t j = 0; j < n; ++j) {
        // The textbook step, VP' = HN << 1 | ~(D0 | (HP << 1 | 1)), spelled
        // so that the chain from one column's VP to the next is nine
        // operations instead of twelve (short words are all chain):
        // ~HP = (D0 | VP) & ~VN, and ~(HP << 1 | 1) = ~HP << 1.
        const uint64_t Eq = pm.get(t[j]);
        const uint64_t D0 = (((Eq & VP) + VP) ^ VP) | Eq | VN;
        const uint64_t not_hp = (D0 | VP) & ~VN;
        const uint64_t HN = VP & D0;
        score += (not_hp & last) == 0;
        score -= (HN & last) != 0;
        if constexpr (Bounded)
            if (score > max + (n - j - 1)) return kExceeded;
        const uint64_t not_hps = not_hp << 1;
        VP = (HN << 1) | (~D0 & not_hps);
        VN = D0 & ~not_hps;
    }
    return score;
}

// One 64-row word of a multi-word column. hp_prev and hn_prev hold the
// unshifted horizontal differences of the word above in the same column
// (for the first word 1 << 63 and 0: the row above the first word grows by
// one per column); they receive this word's.
//
// The addition of the single-word step carries from word to word. That carry
// is exactly the top bit of the word above's HN (a carry can only leave bit
// 63 through a +1 vertical difference that the diagonal turned into a
// horizontal -1), and setting bit 0 of the match mask instead of adding it
// gives the same D0: whenever the carry would flip bit 0, that bit is in D0
// through the mask anyway. So no carry is kept, and the word step is the
// single-word step plus one OR.
struct VWord {
    uint64_t vp = ~uint64_t{0};
    uint64_t vn = 0;
};

inline void myers_word_step(VWord& w, uint64_t eq, uint64_t& hp_prev, uint64_t& hn_prev) noexcept {
    eq |= hn_prev >> 63;
    const uint64_t vp = w.vp, vn = w.vn;
    const uint64_t D0 = (((eq & vp) + vp) ^ vp) | eq | vn;
    const uint64_t HP = vn | ~(D0 | vp);
    const uint64_t HN = vp & D0;
    const uint64_t HPs = (HP << 1) | (hp_prev >> 63);
    const uint64_t HNs = (HN << 1) | (hn_prev >> 63);
    hp_prev = HP;
    hn_prev = HN;
    w.vp = HNs | ~(D0 | HPs);
    w.vn = HPs & D0;
}

// Halving the chain. A single-word pass over a plain mask table is bound by
// latency: each column waits for the previous one. Running the first half of the text forwards
// and the second half backwards (both inputs reversed) gives two
// independent chains that the processor overlaps; the distance is then
// min over rows r of D(pattern[0..r), text[0..h)) + D(pattern[r..m),
// text[h..n)), both read off the two final columns. Every sum is the cost of
// a real alignment and the best crossing row gives the exact distance.

// Unit distance of a pattern of m <= 64 elements (masks in fwd, masks of
// the reversed pattern in rev) against a text of n >= 2 elements.
template <class PM, class PMR, Element T>
uint64_t myers_word_split(const PM& fwd, const PMR& rev, size_t m, std::span<const T> text) noexcept {
    const size_t n = text.size(), h = n / 2, hr = n - h;
    const T* t = text.data();
    uint64_t VP = ~uint64_t{0}, VN = 0, RP = ~uint64_t{0}, RN = 0;
    auto step = [](uint64_t Eq, uint64_t& vp, uint64_t& vn) {
        const uint64_t D0 = (((Eq & vp) + vp) ^ vp) | Eq | vn;
        const uint64_t not_hp = (D0 | vp) & ~vn;
        const uint64_t not_hps = not_hp << 1;
        vp = ((vp & D0) << 1) | (~D0 & not_hps);
        vn = D0 & ~not_hps;
    };
    for (size_t j = 0; j < h; ++j) {
        step(fwd.get(t[j]), VP, VN);
        step(rev.get(t[n - 1 - j]), RP, RN);
    }
    if (hr > h) step(rev.get(t[h]), RP, RN);
    // F(r) = D(pattern[0..r), text[0..h)), R(q) = D(last q of pattern,
    // text[h..n)); the answer is min over r of F(r) + R(m - r).
    const uint64_t mask = low_bits(m);
    int64_t f = static_cast<int64_t>(h);
    int64_t r = static_cast<int64_t>(hr) + std::popcount(RP & mask) - std::popcount(RN & mask);
    int64_t best = f + r;
    for (size_t row = 1; row <= m; ++row) {
        const size_t fb = row - 1, rb = m - row;
        f += static_cast<int64_t>((VP >> fb) & 1) - static_cast<int64_t>((VN >> fb) & 1);
        r -= static_cast<int64_t>((RP >> rb) & 1) - static_cast<int64_t>((RN >> rb) & 1);
        best = std::min(best, f + r);
    }
    return static_cast<uint64_t>(best);
}

// Small band: one word covering the diagonals d = r - j in [s, s + 63],
// s = (m - n) - e, for a pattern of m rows and a text of n >= m columns,
// with 2e + (n - m) <= 63. Bit i at column j stands for row j + s + i. Rows
// above the pattern (r <= 0) act as a run of unmatchable rows that all start
// at 0; each then holds j at column j, which makes row 0 exact. The final
// diagonal m - n sits at bit e; its value grows by one at each column whose
// diagonal step is not free. Gives up once that value passes max; with
// Probe (a pass that only tries whether the distance is small), also early
// on pairs that look unrelated.
template <bool Probe = false, Element T>
BandResult myers_small_band(const PatternMaskMulti& pm, size_t m, std::span<const T> text, size_t e,
                            uint64_t max) noexcept {
    const size_t n = text.size();
    const ptrdiff_t s = static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(e);
    // Column 0 (D[r][0] = r for real rows, so +1 steps from row 1 on),
    // already aligned to the band of column 1: bit i is row 1 + s + i.
    uint64_t VP = -s >= 64 ? 0 : ~uint64_t{0} << (-s);
    uint64_t VN = 0;
    uint64_t dist = 0;  // D[m - n][0], a virtual row since n >= m
    const T* t = text.data();
    // Window positions start at s >= -(63 + 31) and end at m - e - 1; the
    // window's word and shift advance with the column. Positions before the
    // pattern read as 0, so the walk starts no lower than kMinWindow.
    const ptrdiff_t start = std::max(s, PatternMaskMulti::kMinWindow);
    ptrdiff_t word = start >> 6;  // floor division
    unsigned shift = static_cast<unsigned>(start & 63);
    size_t hold = static_cast<size_t>(start - s);  // columns that stay at the clamped start
    // Masks built without windows (no zero word around the rows) take the
    // tested extraction.
    const bool padded = pm.windows();
    for (size_t j = 1; j <= n; ++j) {
        uint64_t Eq;
        if (padded) {
            const uint64_t* row = pm.get(t[j - 1]) + word;
            Eq = (row[0] >> shift) | ((row[1] << 1) << (63 - shift));
        } else {
            Eq = pm.window(t[j - 1], 64 * word + static_cast<ptrdiff_t>(shift));
        }
        if (hold > 0) --hold;
        else if (++shift == 64) shift = 0, ++word;
        const uint64_t D0 = (((Eq & VP) + VP) ^ VP) | Eq | VN;
        const uint64_t HN = VP & D0;
        const uint64_t not_hp = (VP | D0) & ~VN;  // ~HP
        dist += ((D0 >> e) & 1) ^ 1;
        // The final diagonal never decreases: looking every fourth column
        // only delays the exit.
        if ((j & 3) == 0 && dist > max) return {kExceeded, j, dist};
        // A probe gives up on pairs that look unrelated from the start: half
        // of the first 32 steps past the length difference not free (the
        // final diagonal reaches row 0 only at column n - m).
        if constexpr (Probe)
            if (j == n - m + 32 && dist > n - m + 16) return {kExceeded, j, dist};
        // The band moves one row down per column: the new column's vertical
        // differences are those of the rows one lower, hence D0 >> 1 where
        // the unbanded step shifts HP and HN up.
        // (~(D0s | HP) spelled as ~D0s & ~HP: two operations fewer on the
        // chain from one column's VP to the next.)
        const uint64_t D0s = D0 >> 1;
        VN = D0s & ~not_hp;
        VP = HN | (~D0s & not_hp);
    }
    if (dist > max) return {kExceeded, n, dist};
    return {dist};
}

// Block band: rows restricted at column j to [j + (m - n) - e, j + e]
// (clipped to [1, m]), processed as whole 64-row words. Requires n >= m > 64.
// Each active word keeps the absolute value of its last row (row m for the
// last word). A word joining at the bottom starts from the column-0 shape
// under the value of the word above: a vertical run, the cost of a real
// alignment. The first active word sees the row above it as growing by one
// per column (a horizontal run). Gives up once the final diagonal passes max.
// The band must be at least 64 rows wide (max >= 64): a word joining at the
// bottom then always has an active word above it.
template <Element T>
BandResult myers_block_band(const PatternMaskMulti& pm, size_t m, std::span<const T> text, size_t e,
                            uint64_t max, parallel::Stop& stop = parallel::Stop::never()) {
    const size_t n = text.size();
    const size_t B = pm.blocks();
    parallel::Ticker tick(stop, ticks_per_check(B));
    const size_t last_bit = (m - 1) % 64;
    std::vector<VWord> words(B);
    std::vector<uint64_t> scores(B);
    VWord* V = words.data();
    uint64_t* score = scores.data();
    auto rows_of = [&](size_t b) -> uint64_t { return b + 1 == B ? m - 64 * b : 64; };
    const ptrdiff_t lo_off = static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(e);
    size_t fb = 0;
    size_t lb = (std::min(m, 1 + e) - 1) / 64;
    for (size_t b = 0; b <= lb; ++b) score[b] = (b ? score[b - 1] : 0) + rows_of(b);
    const T* t = text.data();
    // The band of column j: new words at the bottom (starting from column
    // j - 1's state), and the first word still needed.
    auto extend_to = [&](size_t j) {
        const size_t new_lb = (std::min(m, j + e) - 1) / 64;
        while (lb < new_lb) {
            ++lb;
            V[lb] = VWord{};
            score[lb] = score[lb - 1] + rows_of(lb);
        }
    };
    auto first_of = [&](size_t j) {
        const ptrdiff_t r_lo = static_cast<ptrdiff_t>(j) + lo_off;
        return r_lo > 1 ? std::max(fb, static_cast<size_t>(r_lo - 1) / 64) : fb;
    };
    auto count = [&](size_t b, uint64_t hp, uint64_t hn) {
        const unsigned bit = b + 1 == B ? static_cast<unsigned>(last_bit) : 63u;
        score[b] += (hp >> bit) & 1;
        score[b] -= (hn >> bit) & 1;
    };
    // Value on the final diagonal at column j: the word's last-row value
    // minus the differences of the rows below the tracked one.
    auto diagonal = [&](size_t j) -> uint64_t {
        const ptrdiff_t r_d = static_cast<ptrdiff_t>(j) + static_cast<ptrdiff_t>(m) - static_cast<ptrdiff_t>(n);
        if (r_d < 1) return 0;
        const size_t bd = static_cast<size_t>(r_d - 1) / 64;
        const size_t p = static_cast<size_t>(r_d - 1) % 64;
        const size_t bottom = bd + 1 == B ? last_bit : 63;
        const uint64_t below = low_bits(bottom + 1) & ~low_bits(p + 1);
        return score[bd] - static_cast<uint64_t>(std::popcount(V[bd].vp & below)) +
               static_cast<uint64_t>(std::popcount(V[bd].vn & below));
    };

    size_t j = 1;
    // Two columns per pass, as in myers_full. The second column's band
    // starts at most one word lower and ends at most one word lower (the
    // band is at least 64 rows wide), so the pass is: the first column
    // alone on the word the second no longer needs, both columns on the
    // words they share, the second alone on its new bottom word. The
    // diagonal is checked after every second column only.
    if (!pm.sparse()) {
        for (; j + 1 <= n; j += 2) {
            tick();
            extend_to(j);
            fb = first_of(j);
            const size_t lb_a = lb;
            const size_t fb_b = first_of(j + 1);
            const uint64_t* Eq_a = pm.get(t[j - 1]);
            const uint64_t* Eq_b = pm.get(t[j]);
            uint64_t hp_a = uint64_t{1} << 63, hn_a = 0, hp_b = uint64_t{1} << 63, hn_b = 0;
            size_t b = fb;
            uint64_t score_at_a = 0;  // the last word's value after the first column
            for (; b < fb_b; ++b) {
                myers_word_step(V[b], Eq_a[b], hp_a, hn_a);
                count(b, hp_a, hn_a);
                score_at_a = score[b];
            }
            for (; b <= lb_a; ++b) {
                VWord w = V[b];
                myers_word_step(w, Eq_a[b], hp_a, hn_a);
                count(b, hp_a, hn_a);
                score_at_a = score[b];
                myers_word_step(w, Eq_b[b], hp_b, hn_b);
                count(b, hp_b, hn_b);
                V[b] = w;
            }
            if ((std::min(m, j + 1 + e) - 1) / 64 > lb) {
                ++lb;
                V[lb] = VWord{};
                score[lb] = score_at_a + rows_of(lb);
                myers_word_step(V[lb], Eq_b[lb], hp_b, hn_b);
                count(lb, hp_b, hn_b);
            }
            fb = fb_b;
            const uint64_t v = diagonal(j + 1);
            if (v > max) return {kExceeded, j + 1, v};
        }
    }
    for (; j <= n; ++j) {
        tick();
        extend_to(j);
        fb = first_of(j);
        const uint64_t* Eq = pm.get(t[j - 1]);
        uint64_t hp = uint64_t{1} << 63, hn = 0;
        for (size_t b = fb; b <= lb; ++b) {
            myers_word_step(V[b], Eq[b], hp, hn);
            count(b, hp, hn);
        }
        const uint64_t v = diagonal(j);
        if (v > max) return {kExceeded, j, v};
    }
    return {score[B - 1]};
}

// All words of all columns. With Bounded, gives up like myers_word.
template <bool Bounded, Element T>
uint64_t myers_full(const PatternMaskMulti& pm, size_t m, std::span<const T> text, uint64_t max,
                    parallel::Stop& stop = parallel::Stop::never()) {
    const size_t n = text.size();
    const size_t B = pm.blocks();
    parallel::Ticker tick(stop, ticks_per_check(B));
    std::vector<VWord> words(B);
    VWord* V = words.data();
    const uint64_t last = uint64_t{1} << ((m - 1) % 64);
    uint64_t score = m;
    const T* t = text.data();
    size_t j = 0;
    // Two columns per pass over the words: each word is loaded and stored
    // once for both, and the two columns' steps overlap in the pipeline.
    // (Sparse masks hand out one row at a time, so they take single steps.)
    if (!pm.sparse()) {
        for (; j + 1 < n; j += 2) {
            tick();
            const uint64_t* Eq1 = pm.get(t[j]);
            const uint64_t* Eq2 = pm.get(t[j + 1]);
            uint64_t hp1 = uint64_t{1} << 63, hn1 = 0, hp2 = uint64_t{1} << 63, hn2 = 0;
            for (size_t b = 0; b < B; ++b) {
                VWord w = V[b];
                myers_word_step(w, Eq1[b], hp1, hn1);
                myers_word_step(w, Eq2[b], hp2, hn2);
                V[b] = w;
            }
            score += (hp1 & last) != 0;
            score -= (hn1 & last) != 0;
            score += (hp2 & last) != 0;
            score -= (hn2 & last) != 0;
            if constexpr (Bounded)
                if (score > max + (n - j - 2)) return kExceeded;
        }
    }
    for (; j < n; ++j) {
        tick();
        const uint64_t* Eq = pm.get(t[j]);
        uint64_t hp = uint64_t{1} << 63, hn = 0;
        for (size_t b = 0; b < B; ++b) myers_word_step(V[b], Eq[b], hp, hn);
        score += (hp & last) != 0;
        score -= (hn & last) != 0;
        if constexpr (Bounded)
            if (score > max + (n - j - 1)) return kExceeded;
    }
    return score;
}

// Unit distance of two non-empty sequences, pattern = s1 with m <= n. With a
// bound, kExceeded when the distance is above it.
template <Element T>
uint64_t myers_dispatch(std::span<const T> s1, std::span<const T> s2, Cutoff cutoff, parallel::Stop& stop) {
    const size_t m = s1.size(), n = s2.size();
    const size_t diff = n - m;
    if (m <= 64) {
        // One word holds either input: the loop runs over the text, so the
        // shorter input is the better text once the longer fits in a word.
        std::span<const T> pat = s1, txt = s2;
        if (n <= 64) std::swap(pat, txt);
        return with_pattern64(pat, [&](const auto& pm) -> uint64_t {
            if (cutoff && *cutoff < n) {
                uint64_t d = myers_word<true>(pm, pat.size(), txt, *cutoff);
                return d > *cutoff ? kExceeded : d;
            }
            if (txt.size() >= 128) {
                // Long text: two half chains (the reversed pattern's masks
                // in a second table).
                T rev[64];
                for (size_t i = 0; i < pat.size(); ++i) rev[i] = pat[pat.size() - 1 - i];
                const PatternMask64 pr(std::span<const T>(rev, pat.size()));
                return myers_word_split(pm, pr, pat.size(), txt);
            }
            return myers_word<false>(pm, pat.size(), txt, 0);
        });
    }
    PatternMaskMulti pm(s1, /*windows=*/true);
    const size_t B = pm.blocks();
    // Words a band of k + 1 diagonals touches per column, at most.
    auto band_words = [](uint64_t k) { return k / 64 + 2; };
    auto too_wide = [&](uint64_t k) { return band_words(k) * 4 >= B * 3; };

    if (cutoff && *cutoff < n) {
        const uint64_t k = *cutoff;
        if (diff + 1 <= 64 && k <= 63) {
            return myers_small_band(pm, m, s2, (k - diff) / 2, k).dist;
        }
        if (!too_wide(k)) return myers_block_band(pm, m, s2, (k - diff) / 2, k, stop).dist;
        uint64_t d = myers_full<true>(pm, m, s2, k, stop);
        return d > k ? kExceeded : d;
    }

    // No bound: widen a band until the distance fits in it.
    uint64_t k = 0;
    BandResult r{kExceeded};
    if (diff <= 63) {
        const size_t e = (63 - diff) / 2;
        k = 2 * e + diff;
        r = myers_small_band<true>(pm, m, s2, e, k);
        if (r.dist != kExceeded) return r.dist;
    } else {
        k = diff;  // never below the length difference
    }
    for (;;) {
        // The failed pass saw the final diagonal reach r.seen after r.column
        // of n columns; assume the same rate for the rest, with some margin.
        uint64_t next = 2 * k + 1;
        if (r.column > 0) {
            const double est = static_cast<double>(r.seen) * static_cast<double>(n) / static_cast<double>(r.column);
            next = std::max<uint64_t>(next, static_cast<uint64_t>(est * 1.25));
        }
        k = std::max<uint64_t>(next, diff);
        if (k >= n || too_wide(k)) return myers_full<false>(pm, m, s2, 0, stop);
        r = myers_block_band(pm, m, s2, (k - diff) / 2, k, stop);
        if (r.dist != kExceeded) return r.dist;
    }
}

template <Element T>
uint64_t unit_distance(std::span<const T> s1, std::span<const T> s2, Cutoff cutoff,
                       parallel::Stop& stop = parallel::Stop::never()) {
    if (cutoff && *cutoff < abs_diff(s1.size(), s2.size())) return kExceeded;
    Affix<T> a = strip_affix(s1, s2);
    std::span<const T> p = a.s1, t = a.s2;
    if (p.size() > t.size()) std::swap(p, t);
    if (p.empty()) return cutoff && t.size() > *cutoff ? kExceeded : t.size();
    if (cutoff && *cutoff == 0) return kExceeded;  // the middles differ
    return myers_dispatch(p, t, cutoff, stop);
}

// Two-row dynamic program over s2 with any costs, sums saturating. With a
// cutoff, gives up once a whole row is above it (rows never get cheaper).
template <Element T>
uint64_t weighted_dp(std::span<const T> s1, std::span<const T> s2, const LevenshteinWeights& w, Cutoff cutoff,
                     parallel::Stop& stop) {
    const size_t l1 = s1.size(), l2 = s2.size();
    if (l1 == 0) return sat_mul(l2, w.insert_cost);
    if (l2 == 0) return sat_mul(l1, w.delete_cost);
    uint64_t small[65];
    std::vector<uint64_t> big;
    uint64_t* row = small;
    if (l2 + 1 > 65) {
        big.resize(l2 + 1);
        row = big.data();
    }
    for (size_t j = 0; j <= l2; ++j) row[j] = sat_mul(j, w.insert_cost);
    const T* b = s2.data();
    parallel::Ticker tick(stop, ticks_per_check(l2));
    for (size_t i = 0; i < l1; ++i) {
        tick();
        const T c = s1[i];
        uint64_t diag = row[0];
        row[0] = sat_mul(i + 1, w.delete_cost);
        uint64_t left = row[0];
        uint64_t row_min = left;
        for (size_t j = 1; j <= l2; ++j) {
            const uint64_t up = row[j];
            uint64_t v = std::min(sat_add(up, w.delete_cost), sat_add(left, w.insert_cost));
            v = std::min(v, c == b[j - 1] ? diag : sat_add(diag, w.replace_cost));
            diag = up;
            row[j] = left = v;
            row_min = std::min(row_min, v);
        }
        if (cutoff && row_min > *cutoff) return kExceeded;
    }
    return row[l2];
}

// Any costs but the unit ones.
template <Element T>
uint64_t weighted_levenshtein(std::span<const T> s1, std::span<const T> s2, const LevenshteinWeights& w,
                              Cutoff cutoff, parallel::Stop& stop) {
    auto bounded = [&](uint64_t d) { return cutoff && d > *cutoff ? kExceeded : d; };
    if (w.insert_cost == 0 && w.delete_cost == 0) return 0;
    if (w.insert_cost == w.delete_cost && w.delete_cost == w.replace_cost) {
        // Every alignment costs w times its operation count.
        const uint64_t c = w.insert_cost;
        Cutoff unit_cut;
        if (cutoff) unit_cut = *cutoff / c;
        const uint64_t d = detail::unit_distance(s1, s2, unit_cut, stop);
        return d == kExceeded ? kExceeded : bounded(sat_mul(d, c));
    }
    Affix<T> a = strip_affix(s1, s2);
    if (w.replace_cost >= sat_add(w.insert_cost, w.delete_cost)) {
        // A replacement never beats a deletion plus an insertion.
        const uint64_t lcs = lcs_length(a.s1, a.s2, Cutoff(), stop);
        return bounded(sat_add(sat_mul(w.insert_cost, a.s2.size() - lcs), sat_mul(w.delete_cost, a.s1.size() - lcs)));
    }
    // The row runs over the shorter input: swapping the inputs swaps the
    // roles of insertion and deletion.
    if (a.s2.size() > a.s1.size()) {
        LevenshteinWeights t{w.delete_cost, w.insert_cost, w.replace_cost};
        return bounded(detail::weighted_dp(a.s2, a.s1, t, cutoff, stop));
    }
    return bounded(detail::weighted_dp(a.s1, a.s2, w, cutoff, stop));
}

}  // namespace detail

// Levenshtein distance of s1 and s2 under the costs. With a cutoff, the
// answer is kExceeded when the distance is above it. Distances that do not
// fit in 64 bits are 2^64 - 1. Long inputs poll `stop` (parallel::Stopped
// when it ends the call). The unit costs go straight to their kernel: with
// the other costs beside them, this dispatch was no longer inlined, which
// cost a call of two short words a tenth of the call's native work.
template <Element T>
inline uint64_t levenshtein(std::span<const T> s1, std::span<const T> s2, const LevenshteinWeights& w = {},
                            Cutoff cutoff = std::nullopt, parallel::Stop& stop = parallel::Stop::never()) {
    if (w.is_unit()) [[likely]] return detail::unit_distance(s1, s2, cutoff, stop);
    return detail::weighted_levenshtein(s1, s2, w, cutoff, stop);
}

// Unit-cost distance of two byte sequences (the engine of the byte paths,
// also used on UTF-8 text by callers that compare bytes).
inline uint64_t levenshtein_uniform(std::span<const uint8_t> s1, std::span<const uint8_t> s2,
                                    Cutoff cutoff = std::nullopt) {
    return detail::unit_distance(s1, s2, cutoff);
}

// Unit-cost distance of a pattern of 1 to 64 elements, its masks prepared
// once in pm, against a text of any length; kExceeded when above the
// cutoff. For callers that compare one input with many others.
template <class PM, Element T>
uint64_t levenshtein_prepared64(const PM& pm, size_t m, std::span<const T> text, Cutoff cutoff = std::nullopt) noexcept {
    const uint64_t n = text.size();
    if (n == 0) return cutoff && m > *cutoff ? kExceeded : m;
    // The bounded pass adds the bound to a column count: only take it when
    // the bound is below every distance these lengths allow.
    if (!cutoff || *cutoff >= std::max<uint64_t>(m, n)) return detail::myers_word<false>(pm, m, text, 0);
    const uint64_t d = detail::myers_word<true>(pm, m, text, *cutoff);
    return d > *cutoff ? kExceeded : d;
}

}  // namespace algorithms
