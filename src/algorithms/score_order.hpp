// Best-first order of scored results: a list of (index, score) pairs sorted
// by score, highest first, with no second key.
//
// Up to 20 pairs are sorted by insertion: each pair moves towards the front
// past pairs with a strictly lower score, so ties keep their input order.
// Longer lists use an unstable O(n log n) sort and ties come out in no
// particular order.
//
// NaN scores. "Greater than" is not a strict weak ordering once a NaN is
// involved, and std::sort may then read out of bounds. Insertion handles a
// NaN by stopping at it (it compares false either way). The sort instead
// moves the NaN pairs to the back first and sorts the rest with a plain
// comparison; where NaN pairs land is not part of the contract.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace algorithms {

struct ScoredIndex {
    uint64_t index;
    double score;
    friend bool operator==(const ScoredIndex&, const ScoredIndex&) = default;
};

inline void sort_by_score_desc(std::span<ScoredIndex> items) noexcept {
    const size_t n = items.size();
    if (n < 2) return;
    if (n <= 20) {
        for (size_t i = 1; i < n; ++i) {
            const ScoredIndex x = items[i];
            size_t j = i;
            while (j > 0 && items[j - 1].score < x.score) {
                items[j] = items[j - 1];
                --j;
            }
            items[j] = x;
        }
        return;
    }
    auto end = std::partition(items.begin(), items.end(), [](const ScoredIndex& x) { return !std::isnan(x.score); });
    std::sort(items.begin(), end, [](const ScoredIndex& a, const ScoredIndex& b) { return a.score > b.score; });
}

}  // namespace algorithms
