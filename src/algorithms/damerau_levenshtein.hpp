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
// whenever the largest value, l1 + l2, fits, which halves the table.
//
// The last-row map is keyed by element value. Bytes index a 256-entry array.
// Wider values are numbered once, before the table is filled: every distinct
// value of s2 gets a small number, and every element of s1 the number of its
// value (or a shared spare number when s2 lacks it: only s2's values are
// ever looked up). The cells then read a plain array instead of hashing l1 x l2 times.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "algorithms/common.hpp"

namespace algorithms {

namespace detail {

// The table of two non-empty sequences whose elements are given as keys
// into `last_row` (a1 for s1, a2 for s2).
template <class Cell, class Key>
uint64_t damerau_table(const Key* a1, size_t l1, const Key* a2, size_t l2, std::vector<size_t>& last_row) {
    const size_t cols = l2 + 2;
    std::vector<Cell> H(checked_product(l1 + 2, cols));
    const Cell maxdist = static_cast<Cell>(l1 + l2);
    auto at = [&](size_t r) { return H.data() + r * cols; };
    at(0)[0] = maxdist;
    for (size_t i = 0; i <= l1; ++i) {
        at(i + 1)[0] = maxdist;
        at(i + 1)[1] = static_cast<Cell>(i);
    }
    for (size_t j = 0; j <= l2; ++j) {
        at(0)[j + 1] = maxdist;
        at(1)[j + 1] = static_cast<Cell>(j);
    }
    size_t* last = last_row.data();
    for (size_t i = 1; i <= l1; ++i) {
        const Key c = a1[i - 1];
        const Cell* up = at(i);
        Cell* cur = at(i + 1);
        size_t db = 0;
        for (size_t j = 1; j <= l2; ++j) {
            const size_t k = last[a2[j - 1]];
            const size_t l = db;
            const bool same = c == a2[j - 1];
            Cell v = std::min<Cell>(up[j] + (same ? 0 : 1), std::min(cur[j], up[j + 1]) + 1);
            // k and l are both row and column indices of real cells; when
            // either is 0 the border holds maxdist and the term cannot win,
            // so only the zero test of the definition is kept.
            if (k != 0 && l != 0) {
                const Cell t = static_cast<Cell>(at(k)[l] + (i - k - 1) + 1 + (j - l - 1));
                v = std::min(v, t);
            }
            cur[j + 1] = v;
            if (same) db = j;
        }
        last[c] = i;
    }
    return at(l1 + 1)[l2 + 1];
}

template <class Key>
uint64_t damerau_keys(const Key* a1, size_t l1, const Key* a2, size_t l2, std::vector<size_t>& last_row) {
    // The largest cell is l1 + l2, and every sum stays below l1 + l2 + 1
    // plus a cell: 32-bit cells are exact while l1 + l2 stays far from 2^32.
    if (l1 + l2 < (uint64_t{1} << 31)) return damerau_table<uint32_t>(a1, l1, a2, l2, last_row);
    return damerau_table<uint64_t>(a1, l1, a2, l2, last_row);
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
    if constexpr (sizeof(T) == 1) {
        std::vector<size_t> last_row(256, 0);
        return detail::damerau_keys<uint8_t>(a.s1.data(), l1, a.s2.data(), l2, last_row);
    } else {
        // Number the distinct values of s2 from 1; 0 stands for every value
        // of s1 that s2 lacks (its entry is written but never read).
        std::unordered_map<T, uint32_t> ids;
        ids.reserve(std::min<size_t>(l2, 1024));
        std::vector<uint32_t> k2(l2), k1(l1);
        for (size_t j = 0; j < l2; ++j) k2[j] = ids.try_emplace(a.s2[j], static_cast<uint32_t>(ids.size() + 1)).first->second;
        for (size_t i = 0; i < l1; ++i) {
            const auto it = ids.find(a.s1[i]);
            k1[i] = it == ids.end() ? 0 : it->second;
        }
        std::vector<size_t> last_row(ids.size() + 1, 0);
        return detail::damerau_keys<uint32_t>(k1.data(), l1, k2.data(), l2, last_row);
    }
}

}  // namespace algorithms
