// What the edit-script tracebacks share: the records they emit, and the
// band of bit-vector words that a traceback can ever read.
//
// A traceback walks from the last cell of the DP back to the first along
// one optimal alignment, and at each cell it compares the cell with its
// upper, left and upper-left neighbours. With D the distance table of the
// two middles (m rows, n columns) and d = D[m][n], every cell (r, c) on an
// optimal alignment has D[r][c] >= |c - r| (the prefixes differ in length)
// and d - D[r][c] >= |(n - c) - (m - r)| (so do the suffixes), so its
// diagonal e = c - r satisfies |e| + |(n - m) - e| <= d. A neighbour of
// such a cell, and every cell of an optimal alignment leading to that
// neighbour, satisfies the same with d + 2 in place of d (one more step, of
// cost at most 1 for Levenshtein, and a diagonal that never gets cheaper
// for Indel). Only the rows of that diagonal band are computed; the band
// moves down one row per column.
//
// Outside the band the forward passes assume plain runs (the row above the
// band grows by one per column, the rows below it by one per row), which is
// the cost of a real alignment. Every value computed is therefore an upper
// bound of the true distance, and exact for every cell whose optimal
// alignment stays inside the band: all the cells the traceback reads.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "algorithms/common.hpp"
#include "algorithms/editop.hpp"

namespace algorithms {

namespace trace {

inline Editop op_insert(uint64_t src, uint64_t dest) {
    return Editop{std::string(tag_insert), src, dest};
}
inline Editop op_delete(uint64_t src, uint64_t dest) {
    return Editop{std::string(tag_delete), src, dest};
}
inline Editop op_replace(uint64_t src, uint64_t dest) {
    return Editop{std::string(tag_replace), src, dest};
}

// Scripts without a table: the middles of x and y after stripping p common
// elements, one of them empty.
inline std::vector<Editop> inserts_only(uint64_t p, size_t n) {
    std::vector<Editop> out;
    out.reserve(n);
    for (size_t k = 0; k < n; ++k) out.push_back(op_insert(p, p + k));
    return out;
}
inline std::vector<Editop> deletes_only(uint64_t p, size_t m) {
    std::vector<Editop> out;
    out.reserve(m);
    for (size_t k = 0; k < m; ++k) out.push_back(op_delete(p + k, p));
    return out;
}

// The words of each column that the traceback can read: rows r (bit r - 1)
// with |e| + |delta - e| <= bound, e = c - r, clipped to 1 .. m.
class Band {
public:
    // m, n: lengths of the middles (both at least 1); d: their distance.
    Band(size_t m, size_t n, uint64_t d) : blocks_((m + 63) / 64), m_(m) {
        const int64_t delta = static_cast<int64_t>(n) - static_cast<int64_t>(m);
        // d >= |delta| and fits easily: the middles' lengths are sizes.
        const int64_t k = static_cast<int64_t>(d) + 2;
        hi_ = floor_half(k + delta);
        lo_ = -floor_half(k - delta);  // ceil((delta - k) / 2)
        // The widest column, measured on the geometry alone: hi - lo + 1
        // rows can straddle one word more than they fill.
        const uint64_t rows = static_cast<uint64_t>(hi_ - lo_ + 1);
        width_ = std::min<size_t>(blocks_, static_cast<size_t>(rows / 64 + 2));
        full_ = width_ == blocks_;
    }

    size_t blocks() const noexcept { return blocks_; }
    // Words stored per column.
    size_t width() const noexcept { return width_; }
    bool full() const noexcept { return full_; }

    // First and last word of column c (1 .. n).
    size_t first(size_t c) const noexcept {
        if (full_) return 0;
        const int64_t r = static_cast<int64_t>(c) - hi_;  // lowest row: bit r - 1
        return r <= 1 ? 0 : static_cast<size_t>(r - 1) / 64;
    }
    size_t last(size_t c) const noexcept {
        if (full_) return blocks_ - 1;
        const int64_t r = std::min<int64_t>(static_cast<int64_t>(c) - lo_, static_cast<int64_t>(m_));
        return static_cast<size_t>(r - 1) / 64;
    }

private:
    static int64_t floor_half(int64_t v) noexcept { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

    size_t blocks_;
    size_t m_;
    int64_t hi_ = 0, lo_ = 0;
    size_t width_ = 0;
    bool full_ = true;
};

// The largest distance at which the band keeps at most a quarter of the
// words of a column, or none when no distance does (a pattern of fewer than
// eight words, or lengths too far apart). Above it the forward pass keeps
// whole columns and the distance is not needed beforehand: the trace reads
// it off the last column. (A wider band would save less than finding the
// distance costs.)
inline Cutoff band_limit(size_t m, size_t n) noexcept {
    const size_t blocks = (m + 63) / 64;
    if (blocks < 8) return std::nullopt;
    const uint64_t limit = 64 * (blocks / 4 - 2) + 60;
    if (limit < abs_diff(m, n)) return std::nullopt;
    return limit;
}

// The distance when it is at most band_limit(m, n), else kExceeded.
// `bounded(k)` is a distance kernel that gives up above k. With Grow, tries
// of doubling bounds: a Levenshtein kernel works in a band as wide as its
// bound and gives up as soon as the bound is out of reach, so a failed try
// costs little and the last about what the forward pass will. Without, one
// try at the limit (an LCS kernel notices a missed bound only late).
template <bool Grow, class F>
uint64_t distance_for_band(size_t m, size_t n, F&& bounded) {
    const Cutoff limit = band_limit(m, n);
    if (!limit) return kExceeded;
    if constexpr (Grow) {
        for (uint64_t k = std::max<uint64_t>(63, abs_diff(m, n)); k < *limit; k *= 2) {
            const uint64_t d = bounded(k);
            if (d != kExceeded) return d;
        }
    }
    return bounded(*limit);
}

// The sum of the set bits of the m rows of a whole column: `words` words
// `step` apart.
inline uint64_t column_count(const uint64_t* col, size_t m, size_t step) noexcept {
    uint64_t count = 0;
    const size_t full = m / 64;
    for (size_t w = 0; w < full; ++w) count += static_cast<uint64_t>(std::popcount(col[w * step]));
    if (m % 64) count += static_cast<uint64_t>(std::popcount(col[full * step] & ((uint64_t{1} << (m % 64)) - 1)));
    return count;
}

// The physical memory of the machine in bytes (2^64 - 1 when unknown).
inline uint64_t physical_memory() noexcept {
    static const uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return std::numeric_limits<uint64_t>::max();
        return sat_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
    }();
    return bytes;
}

// Uninitialised storage for the stored columns: columns x words_per_column
// words. The size is checked before anything is allocated: a table larger
// than the machine's memory fails at once (std::bad_alloc) rather than
// being granted by an overcommitting allocator and failing while it fills.
inline std::unique_ptr<uint64_t[]> column_store(size_t columns, size_t words_per_column) {
    const size_t count = checked_product(columns, words_per_column);
    if (count > physical_memory() / sizeof(uint64_t)) throw std::bad_alloc();
    return std::unique_ptr<uint64_t[]>(new uint64_t[count]);
}

}  // namespace trace
}  // namespace algorithms
