// Unrestricted Damerau-Levenshtein distance: unit-cost insertions,
// deletions and replacements plus the exchange of two neighbouring
// elements, which may be edited again afterwards (Lowrance and Wagner).
//
// The exchange term of a cell reaches back to the last row of s1 that holds
// the column's element and the last column of s2 (in this row) that matched,
// so every row is kept. The common prefix and suffix are stripped first
// (they never change the distance), and only a diagonal band of each row is
// filled and stored: the band that an upper bound of the distance allows,
// the OSA distance (computed by bit vectors) when it can be narrow, else the
// longer length. At worst the table is the product of the two lengths; its
// size is checked before it is allocated, and a table that cannot exist is
// reported as std::bad_alloc. Cells are 32 bits wide whenever
// l1 + l2 < 2^31, which halves the table.
//
// Which exchange terms can pay. In the recurrence below, an exchange of the
// elements at rows k < i and columns l < j costs (i - k - 1) deletions +
// (j - l - 1) insertions + 1, while plain edits turn those two stretches
// into each other for at most max(i - k, j - l) + 1; so an exchange is worth
// its term only when one of the two stretches between is empty (k = i - 1
// or l = j - 1). With both empty it is the exchange of the OSA distance.
//
// Middles that fit one machine word (after stripping) need no table: bit
// vectors as for the Levenshtein distance, with the few exchange terms of
// each column that remain by the rule above added where they apply (see
// damerau_word): about as fast as the Levenshtein kernel on words.
//
// The last-row map is keyed by element value. Bytes index a 256-entry array.
// Wider values are numbered once, before the table is filled: every distinct
// value of s2 gets a small number, and every element of s1 the number of its
// value (or a shared spare number when s2 lacks it: only s2's values are
// ever looked up). The cells then read a plain array instead of hashing
// l1 x l2 times.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/osa.hpp"
#include "algorithms/pattern_mask.hpp"
#include "parallel/stop.hpp"

namespace algorithms {

namespace detail {

// The table of two non-empty sequences, l1 <= l2, whose elements are given
// as keys (a1 for s1, a2 for s2) into the zeroed arrays `last` and `lcol`,
// for a distance known to be at most `bound`.
//
// Band. A cell (r, c) of the table (r elements of s1 against c of s2) lies
// on an alignment of cost at most `bound` only when
// |r - c| + |(l1 - r) - (l2 - c)| <= bound: every operation, the exchange
// included, changes the difference of the two lengths consumed by at most
// its cost. So row r needs only the columns r + t for t in [tlo, thi], and
// only those are stored: each row keeps a window of W cells (the band, one
// cell to its left and one to its right), so the table holds (l1 + 1) x W
// cells, the product of the lengths only when the band is the whole row.
// The cell left of the band and the one right of it, which the next row's
// band may reach, hold l1 + l2 (more than any distance in the table); an
// exchange term whose source cell is outside the band is skipped, and one
// from the first row or column is known without a read. Every value
// written is then the cost of some alignment and exact for the cells of
// every alignment within the bound, the final cell among them.
//
// The exchange term of the definition needs the last column of the row
// (before the current one) that matches the row's element, wherever it is;
// `last_col` keeps, for each key, its last column left of the band, and the
// scan of the band takes over from there.
//
// Indices below are those of the bordered table of the definition: row i
// and column j stand for i - 1 elements of s1 and j - 1 of s2.
template <class Cell, class Key>
uint64_t damerau_table(const Key* a1, size_t l1, const Key* a2, size_t l2, size_t* last, size_t* lcol,
                       uint64_t bound, parallel::Stop& stop) {
    const ptrdiff_t delta = static_cast<ptrdiff_t>(l2 - l1);
    const ptrdiff_t e = static_cast<ptrdiff_t>(std::min<uint64_t>(bound < l2 - l1 ? 0 : (bound - (l2 - l1)) / 2, l1));
    const ptrdiff_t tlo = -e, thi = delta + e;
    const size_t W = static_cast<size_t>(thi - tlo) + 4;
    const size_t cells = checked_product(l1 + 1, W);
    // Every cell is written before it is read: no clearing.
    Cell small[2048];
    std::unique_ptr<Cell[]> big;
    Cell* H = small;
    if (cells > std::size(small)) {
        big.reset(new Cell[cells]);
        H = big.get();
    }
    // Row i (1 .. l1 + 1) starts at H + (i - 1) W and keeps the columns
    // from i - 2 + tlo on; the offset below is never negative (tlo <= 0).
    auto at = [&](size_t i) {
        return H + (static_cast<ptrdiff_t>(i - 1) * static_cast<ptrdiff_t>(W) - (static_cast<ptrdiff_t>(i) - 2 + tlo));
    };
    const Cell maxdist = static_cast<Cell>(l1 + l2);
    {
        Cell* first = at(1);
        const size_t top = static_cast<size_t>(std::min<ptrdiff_t>(static_cast<ptrdiff_t>(l2), thi + 1));
        for (size_t j = 0; j <= top; ++j) first[j + 1] = static_cast<Cell>(j);
    }
    size_t seen = 1;  // columns below this one are recorded in last_col
    // A wide band over long texts takes seconds: polled every few
    // microseconds of rows.
    parallel::Ticker tick(stop, ticks_per_check(W));
    for (size_t i = 1; i <= l1; ++i) {
        tick();
        const ptrdiff_t ii = static_cast<ptrdiff_t>(i);
        const size_t lo = static_cast<size_t>(std::max<ptrdiff_t>(1, ii + tlo));
        const size_t hi = static_cast<size_t>(std::min<ptrdiff_t>(static_cast<ptrdiff_t>(l2), ii + thi));
        const Key c = a1[i - 1];
        const Cell* up = at(i);
        Cell* cur = at(i + 1);
        for (; seen < lo; ++seen) lcol[a2[seen - 1]] = seen;
        // The first column (s2 empty) while this row or the next can read
        // it, else the cell left of the band.
        if (ii + tlo <= 1) cur[1] = static_cast<Cell>(i);
        if (lo >= 2) cur[lo] = maxdist;
        size_t db = lcol[c];
        // The left and diagonal neighbours ride in registers: the chain
        // from one cell to the next is then a min and an add.
        Cell left = cur[lo], diag = up[lo];
        for (size_t j = lo; j <= hi; ++j) {
            const Key cj = a2[j - 1];
            const Cell above = up[j + 1];
            const bool same = c == cj;
            Cell v = std::min<Cell>(diag + (same ? 0 : 1), std::min(left, above) + 1);
            if (same) {
                // A match never gains from the exchange term: the diagonal
                // reaches the same cell for no more.
                db = j;
            } else {
                const size_t k = last[cj];
                const size_t l = db;
                if (k != 0 && l != 0) {
                    // Cell (k, l): the first row holds l - 1, the first
                    // column k - 1, a cell in the band its value.
                    const ptrdiff_t t = static_cast<ptrdiff_t>(l) - static_cast<ptrdiff_t>(k);
                    Cell src = maxdist;
                    bool known = true;
                    if (k == 1) src = static_cast<Cell>(l - 1);
                    else if (l == 1) src = static_cast<Cell>(k - 1);
                    else if (t >= tlo && t <= thi) src = at(k)[l];
                    else known = false;
                    if (known) v = std::min(v, static_cast<Cell>(src + (i - k - 1) + 1 + (j - l - 1)));
                }
            }
            cur[j + 1] = left = v;
            diag = above;
        }
        if (hi < l2) cur[hi + 2] = maxdist;
        last[c] = i;
    }
    return at(l1 + 1)[l2 + 1];
}

template <class Key>
uint64_t damerau_keys(const Key* a1, size_t l1, const Key* a2, size_t l2, size_t* last, size_t* lcol,
                      uint64_t bound, parallel::Stop& stop) {
    // Every value stays below twice l1 + l2 (a cell plus the lengths of an
    // exchange term): 32-bit cells are exact while l1 + l2 < 2^31.
    if (l1 + l2 < (uint64_t{1} << 31)) return damerau_table<uint32_t>(a1, l1, a2, l2, last, lcol, bound, stop);
    return damerau_table<uint64_t>(a1, l1, a2, l2, last, lcol, bound, stop);
}

// A lower bound of the distance from the counts of each key: an insertion
// or deletion changes the sum of the count differences by one, a
// replacement by at most two, an exchange not at all.
template <class Key>
uint64_t count_bound(const Key* a1, size_t l1, const Key* a2, size_t l2, size_t keys) {
    std::vector<int64_t> count(keys, 0);
    for (size_t i = 0; i < l1; ++i) ++count[a1[i]];
    for (size_t j = 0; j < l2; ++j) --count[a2[j]];
    uint64_t sum = 0;
    for (const int64_t v : count) sum += static_cast<uint64_t>(v < 0 ? -v : v);
    return (sum + 1) / 2;
}

// The band's bound: the OSA distance (this distance with one more
// restriction), cheap by bit vectors, when the table is large enough for
// the band to pay and the counts leave room for a narrow band; otherwise
// max(l1, l2) = l2.
template <Element T, class Key>
uint64_t damerau_bound(std::span<const T> s1, std::span<const T> s2, const Key* a1, const Key* a2, size_t keys,
                       parallel::Stop& stop) {
    const size_t l1 = s1.size(), l2 = s2.size();
    if (l1 * l2 <= 4096 || 2 * count_bound(a1, l1, a2, l2, keys) >= l2) return l2;
    return osa_distance(s1, s2, stop);
}

// Bit vectors for a pattern of m <= 64 elements (masks in pm, the rows)
// against a text of n <= 64 elements (the columns), as for the Levenshtein
// distance (Hyyro's formulation, see levenshtein.hpp), with the exchange
// terms added cell by cell where they can matter.
//
// D0 marks the cells equal to their diagonal neighbour. Without exchanges
// a cell is one of: a match, one below a vertical decrease, or one below a
// D0 cell over a vertical increase (the addition carries that run). An
// exchange term t of cell (i, j) is never below D(i-1, j-1) (plain edits
// reach (i-1, j-1) from the exchange's source for no more), so it helps
// exactly when t == D(i-1, j-1): it is one more start of a D0 run.
//
// Only the terms whose rows or columns are neighbours can pay (see the top
// of the file), so a cell has one only when
//   A: pattern[i-2] == text[j-1] (row i-1 matches this column), from the
//      last column l < j matching row i: D(i-2, l-1) + (j - l);
//   B: pattern[i-1] == text[j-2] (row i matched the previous column), from
//      the last row k < i matching this column: D(k-1, j-2) + (i - k);
// a few cells per column. Every column's vertical deltas are kept, so any
// earlier value is a popcount away:
//   D(r, c) = c + popcount(VP_c & low(r)) - popcount(VN_c & low(r)).
template <class PM, Element T>
uint64_t damerau_word(const PM& pm, size_t m, std::span<const T> text) noexcept {
    const size_t n = text.size();
    const uint64_t rows = low_bits(m);
    uint64_t vp[65], vn[65];
    vp[0] = ~uint64_t{0};
    vn[0] = 0;
    auto D = [&](size_t r, size_t c) -> uint64_t {
        const uint64_t lo = low_bits(r);
        return c + static_cast<uint64_t>(std::popcount(vp[c] & lo)) - static_cast<uint64_t>(std::popcount(vn[c] & lo));
    };
    uint8_t last_col[64] = {};  // per row: the last column that matched it, 0 for none
    uint64_t matched = 0;       // rows that matched some column so far
    uint64_t prev_eq = 0;
    for (size_t j = 1; j <= n; ++j) {
        const uint64_t eq = pm.get(text[j - 1]) & rows;
        const uint64_t eq_up = eq << 1;  // bit of row i: row i - 1 matches
        // Rows with a term: A needs an earlier column matching row i, B an
        // earlier row matching this column (one above the lowest match).
        const uint64_t below_first = eq == 0 ? ~uint64_t{0} : ((eq & (~eq + 1)) << 1) - 1;
        uint64_t starts = eq;
        for (uint64_t x = ((eq_up & matched) | (prev_eq & ~below_first)) & rows; x != 0; x &= x - 1) {
            const size_t b = static_cast<size_t>(std::countr_zero(x));
            const size_t i = b + 1;
            uint64_t t = ~uint64_t{0};
            if ((eq_up >> b) & 1) {
                const size_t l = last_col[b];
                if (l != 0) t = D(i - 2, l - 1) + (j - l);
            }
            if ((prev_eq >> b) & 1) {
                const uint64_t above = eq & low_bits(i - 1);
                if (above != 0) {
                    const size_t k = 64 - static_cast<size_t>(std::countl_zero(above));
                    t = std::min(t, D(k - 1, j - 2) + (i - k));
                }
            }
            if (t <= D(i - 1, j - 1)) starts |= uint64_t{1} << b;
        }
        const uint64_t VP = vp[j - 1], VN = vn[j - 1];
        const uint64_t D0 = (((starts & VP) + VP) ^ VP) | starts | VN;
        const uint64_t HP = VN | ~(D0 | VP);
        const uint64_t HN = VP & D0;
        const uint64_t HPs = (HP << 1) | 1;
        const uint64_t HNs = HN << 1;
        vp[j] = HNs | ~(D0 | HPs);
        vn[j] = HPs & D0;
        for (uint64_t x = eq; x != 0; x &= x - 1) last_col[std::countr_zero(x)] = static_cast<uint8_t>(j);
        matched |= eq;
        prev_eq = eq;
    }
    return D(m, n);
}

// The table for the middles m1 (shorter, not empty) and m2, its band from
// bound(keys of m1, keys of m2, number of keys).
template <Element T, class Bound>
uint64_t damerau_middles(std::span<const T> m1, std::span<const T> m2, Bound&& bound, parallel::Stop& stop) {
    const size_t l1 = m1.size(), l2 = m2.size();
    if constexpr (sizeof(T) == 1) {
        // Only the entries of values that occur are ever read: clearing
        // those is cheaper than clearing all 256 for short inputs.
        size_t last[256], lcol[256];
        for (const uint8_t v : m1) last[v] = lcol[v] = 0;
        for (const uint8_t v : m2) last[v] = lcol[v] = 0;
        const uint64_t b = bound(m1.data(), m2.data(), size_t{256});
        return damerau_keys<uint8_t>(m1.data(), l1, m2.data(), l2, last, lcol, b, stop);
    } else {
        // Number the distinct values of s2 from 1 by their rank; 0 stands
        // for every value of s1 that s2 lacks (its entry is written but never
        // read). Sorted rather than hashed: the values (hashed items
        // included) are the caller's, and no choice of them can make a
        // sort slow, while a hash table can be flooded.
        std::vector<T> values(m2.begin(), m2.end());
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        auto rank = [&](T v) -> uint32_t {
            const auto it = std::lower_bound(values.begin(), values.end(), v);
            return it != values.end() && *it == v ? static_cast<uint32_t>(it - values.begin() + 1) : 0;
        };
        std::vector<uint32_t> k2(l2), k1(l1);
        for (size_t j = 0; j < l2; ++j) k2[j] = rank(m2[j]);
        for (size_t i = 0; i < l1; ++i) k1[i] = rank(m1[i]);
        const size_t keys = values.size() + 1;
        const uint64_t b = bound(k1.data(), k2.data(), keys);
        std::vector<size_t> last(keys, 0), lcol(keys, 0);
        return damerau_keys<uint32_t>(k1.data(), l1, k2.data(), l2, last.data(), lcol.data(), b, stop);
    }
}

}  // namespace detail

// Unrestricted Damerau-Levenshtein distance of s1 and s2. Throws
// std::bad_alloc when the table does not fit in memory, parallel::Stopped
// when `stop` ends the call.
template <Element T>
uint64_t damerau_levenshtein_distance(std::span<const T> s1, std::span<const T> s2,
                                      parallel::Stop& stop = parallel::Stop::never()) {
    // The common ends, kept in plain pointers and lengths: the pair of
    // spans of an Affix, copied and swapped, went through memory in two
    // halves and stalled every short call on store forwarding.
    const size_t pre = common_prefix(s1.data(), s2.data(), std::min(s1.size(), s2.size()));
    const T* p1 = s1.data() + pre;
    const T* p2 = s2.data() + pre;
    size_t l1 = s1.size() - pre, l2 = s2.size() - pre;
    const size_t suf = common_suffix(p1, l1, p2, l2);
    l1 -= suf;
    l2 -= suf;
    // The distance is symmetric: the shorter middle runs down the rows,
    // which keeps the band's window within the longer one.
    if (l1 > l2) {
        std::swap(p1, p2);
        std::swap(l1, l2);
    }
    if (l1 == 0) return l2;
    const std::span<const T> m1(p1, l1), m2(p2, l2);
    if (l2 <= 64)
        return with_pattern64(m2, [&](const auto& pm) { return detail::damerau_word(pm, l2, m1); });
    return detail::damerau_middles(
        m1, m2,
        [&](const auto* a1, const auto* a2, size_t keys) { return detail::damerau_bound(m1, m2, a1, a2, keys, stop); },
        stop);
}

}  // namespace algorithms
