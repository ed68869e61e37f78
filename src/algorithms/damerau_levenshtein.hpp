// Unrestricted Damerau-Levenshtein distance: unit-cost insertions,
// deletions and replacements plus the exchange of two neighbouring
// elements, which may be edited again afterwards (Lowrance and Wagner).
//
// The exchange term of a cell reaches back to the last row of s1 that holds
// the column's element and the last column of s2 (in this row) that matched,
// so the whole table is kept. Its size is the product of the two lengths:
// the common prefix and suffix are stripped first (they never change the
// distance), and the size is checked before anything is allocated; a table
// that cannot exist is reported as std::bad_alloc. Cells are 32 bits wide
// whenever l1 + l2 < 2^31, which halves the table.
//
// Large tables are filled only in a diagonal band that the OSA distance
// (an upper bound, computed by bit vectors) fixes; see damerau_table. For
// pairs that are near copies of each other this leaves most of the table
// untouched (and, for a large allocation, never faulted in).
//
// The last-row map is keyed by element value. Bytes index a 256-entry array.
// Wider values are numbered once, before the table is filled: every distinct
// value of s2 gets a small number, and every element of s1 the number of its
// value (or a shared spare number when s2 lacks it: only s2's values are
// ever looked up). The cells then read a plain array instead of hashing
// l1 x l2 times.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/osa.hpp"

namespace algorithms {

namespace detail {

// The table of two non-empty sequences whose elements are given as keys
// (a1 for s1, a2 for s2) into the zeroed arrays `last` and `lcol`, for a
// distance known to be at most bound() (asked once the table exists, so that
// a table that cannot exist fails before any other work).
//
// Band. A cell (r, c) of the table (r elements of s1 against c of s2) lies
// on an alignment of cost at most `bound` only when
// |r - c| + |(l1 - r) - (l2 - c)| <= bound: every operation, the exchange
// included, changes the difference of the two lengths consumed by at most
// its cost. So row r needs only the columns r + t for t in [tlo, thi], and
// the cells outside are never written. Reads that could fall outside are
// kept off them: the column left of the band is set to l1 + l2 (more than
// any distance in the table), as is the column right of each row's band,
// which the next row's band may reach; an exchange term whose source cell
// is outside is skipped. Every value written is then the cost of some
// alignment and exact for the cells of every alignment within the bound,
// the final cell among them.
//
// The exchange term of the definition needs the last column of the row
// (before the current one) that matches the row's element, wherever it is;
// `last_col` keeps, for each key, its last column left of the band, and the
// scan of the band takes over from there.
template <class Cell, class Key, class Bound>
uint64_t damerau_table(const Key* a1, size_t l1, const Key* a2, size_t l2, size_t* last, size_t* lcol,
                       const Bound& bound_of) {
    const size_t cols = l2 + 2;
    const size_t cells = checked_product(l1 + 2, cols);
    // Every cell is written before it is read: no clearing.
    Cell small[2048];
    std::unique_ptr<Cell[]> big;
    Cell* H = small;
    if (cells > std::size(small)) {
        big.reset(new Cell[cells]);
        H = big.get();
    }
    const Cell maxdist = static_cast<Cell>(l1 + l2);
    auto at = [&](size_t r) { return H + r * cols; };
    at(0)[0] = maxdist;
    for (size_t i = 0; i <= l1; ++i) {
        at(i + 1)[0] = maxdist;
        at(i + 1)[1] = static_cast<Cell>(i);
    }
    for (size_t j = 0; j <= l2; ++j) {
        at(0)[j + 1] = maxdist;
        at(1)[j + 1] = static_cast<Cell>(j);
    }
    const uint64_t bound = bound_of();
    const ptrdiff_t delta = static_cast<ptrdiff_t>(l2) - static_cast<ptrdiff_t>(l1);
    const uint64_t adiff = static_cast<uint64_t>(delta < 0 ? -delta : delta);
    const ptrdiff_t e = static_cast<ptrdiff_t>(std::min<uint64_t>(bound < adiff ? 0 : (bound - adiff) / 2, l1 + l2));
    const ptrdiff_t tlo = std::min<ptrdiff_t>(0, delta) - e, thi = std::max<ptrdiff_t>(0, delta) + e;
    size_t seen = 1;  // columns below this one are recorded in last_col
    for (size_t i = 1; i <= l1; ++i) {
        const ptrdiff_t ii = static_cast<ptrdiff_t>(i);
        const size_t lo = static_cast<size_t>(std::max<ptrdiff_t>(1, ii + tlo));
        const size_t hi = static_cast<size_t>(std::min<ptrdiff_t>(static_cast<ptrdiff_t>(l2), ii + thi));
        const Key c = a1[i - 1];
        const Cell* up = at(i);
        Cell* cur = at(i + 1);
        for (; seen < lo; ++seen) lcol[a2[seen - 1]] = seen;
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
                // Row k - 1 and column l - 1 of the distances; either being
                // the first row or column, or the cell lying in the band,
                // means it was written.
                const ptrdiff_t t = static_cast<ptrdiff_t>(l) - static_cast<ptrdiff_t>(k);
                if (k != 0 && l != 0 && (k == 1 || l == 1 || (t >= tlo && t <= thi))) {
                    const Cell x = static_cast<Cell>(at(k)[l] + (i - k - 1) + 1 + (j - l - 1));
                    v = std::min(v, x);
                }
            }
            cur[j + 1] = left = v;
            diag = above;
        }
        if (hi + 2 < cols) cur[hi + 2] = maxdist;
        last[c] = i;
    }
    return at(l1 + 1)[l2 + 1];
}

template <class Key, class Bound>
uint64_t damerau_keys(const Key* a1, size_t l1, const Key* a2, size_t l2, size_t* last, size_t* lcol,
                      const Bound& bound) {
    // Every value stays below twice l1 + l2 (a cell plus the lengths of an
    // exchange term): 32-bit cells are exact while l1 + l2 < 2^31.
    if (l1 + l2 < (uint64_t{1} << 31)) return damerau_table<uint32_t>(a1, l1, a2, l2, last, lcol, bound);
    return damerau_table<uint64_t>(a1, l1, a2, l2, last, lcol, bound);
}

}  // namespace detail

// Unrestricted Damerau-Levenshtein distance of s1 and s2. Throws
// std::bad_alloc when the table does not fit in memory.
template <Element T>
uint64_t damerau_levenshtein_distance(std::span<const T> s1, std::span<const T> s2) {
    const Affix<T> a = strip_affix(s1, s2);
    const size_t l1 = a.s1.size(), l2 = a.s2.size();
    if (l1 == 0) return l2;
    if (l2 == 0) return l1;
    // Fail before any other allocation when the table cannot exist.
    (void)checked_product(l1 + 2, l2 + 2);
    // An upper bound narrows the band: the OSA distance (this distance with
    // one more restriction), cheap by bit vectors, when the table is large
    // enough for the band to pay.
    auto bound = [&]() -> uint64_t { return l1 * l2 > 4096 ? osa_distance(a.s1, a.s2) : l1 + l2; };
    if constexpr (sizeof(T) == 1) {
        // Only the entries of values that occur are ever read: clearing
        // those is cheaper than clearing all 256 for short inputs.
        size_t last[256], lcol[256];
        for (const uint8_t v : a.s1) last[v] = lcol[v] = 0;
        for (const uint8_t v : a.s2) last[v] = lcol[v] = 0;
        return detail::damerau_keys<uint8_t>(a.s1.data(), l1, a.s2.data(), l2, last, lcol, bound);
    } else {
        // Number the distinct values of s2 from 1; 0 stands for every value
        // of s1 that s2 lacks (its entry is written but never read).
        std::unordered_map<T, uint32_t> ids;
        ids.reserve(std::min<size_t>(l2, 1024));
        std::vector<uint32_t> k2(l2), k1(l1);
        for (size_t j = 0; j < l2; ++j)
            k2[j] = ids.try_emplace(a.s2[j], static_cast<uint32_t>(ids.size() + 1)).first->second;
        for (size_t i = 0; i < l1; ++i) {
            const auto it = ids.find(a.s1[i]);
            k1[i] = it == ids.end() ? 0 : it->second;
        }
        std::vector<size_t> last(ids.size() + 1, 0), lcol(ids.size() + 1, 0);
        return detail::damerau_keys<uint32_t>(k1.data(), l1, k2.data(), l2, last.data(), lcol.data(), bound);
    }
}

}  // namespace algorithms
