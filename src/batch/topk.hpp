// Best-k selection for the extraction scans.
//
// Results come out in one total order: higher score first and, among equal
// scores, the earlier choice first. The order is total (no ties left), so a
// bounded heap keeps exactly the k first entries of that order whatever the
// visiting order, and the parallel workers, each with its own heap, end up
// with the same k entries as a sequential scan: their union holds the k best
// and one final sort puts them in place.
//
// The shared threshold of the parallel workers is the lowest score that can
// still enter the result. It is a float kept as its bit pattern in one
// 64-bit atomic; every value ever stored is a non-negative float (the
// starting value or a heap's k-th score), and for those the unsigned order of
// the bit patterns is the numeric order, so raising it is an integer
// fetch-maximum. A stale (lower) value read by a worker costs pruning only:
// the threshold never exceeds the k-th best score of the whole input, so no
// choice of the result is ever rejected by it.
#pragma once
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parallel/pool.hpp"

namespace process {

struct Scored {
    double score;
    uint64_t index;
};

// a goes before b in the result.
inline bool ranks_before(const Scored& a, const Scored& b) noexcept {
    return a.score > b.score || (a.score == b.score && a.index < b.index);
}

// Orders entries best first. A NaN score (possible only from a caller's own
// scorer, never on these paths) is moved to the back before sorting, so the
// comparator stays a strict weak order.
template <class T, class Key>
void sort_best_first(std::span<T> items, Key key) {
    auto end = std::stable_partition(items.begin(), items.end(),
                                     [&](const T& x) { return !std::isnan(key(x).score); });
    // Long result lists (extract_iter over millions of choices) are sorted
    // on the pool: sorted on the calling thread alone, they would keep the
    // call from seeing Ctrl-C for most of a second. The order is total, so
    // the result is the same.
    parallel::sort(
        items.begin(), end, [&](const T& a, const T& b) { return ranks_before(key(a), key(b)); }, size_t{1} << 15);
}
inline void sort_best_first(std::span<Scored> items) {
    sort_best_first(items, [](const Scored& s) -> const Scored& { return s; });
}

// The starting threshold for an optional cutoff: max(cutoff, 0), with -0.0
// giving +0.0, and NaN (which rejects nothing) giving 0.
inline double start_threshold(const std::optional<double>& cutoff) noexcept {
    if (!cutoff || !(*cutoff > 0.0)) return 0.0;
    return *cutoff;
}

class SharedThreshold {
public:
    explicit SharedThreshold(double start) noexcept : bits_(std::bit_cast<uint64_t>(start)) {}
    double load() const noexcept { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
    void raise(double v) noexcept {
        if (!(v >= 0.0)) return;  // NaN or negative: never stored (the order of the bits holds for >= +0 only)
        const uint64_t nb = std::bit_cast<uint64_t>(v + 0.0);  // -0.0 -> +0.0
        uint64_t cur = bits_.load(std::memory_order_relaxed);
        while (cur < nb && !bits_.compare_exchange_weak(cur, nb, std::memory_order_relaxed)) {
        }
    }

private:
    std::atomic<uint64_t> bits_;
};

// At most k entries, the worst at the root. Entries are (score, index) pairs
// compared by ranks_before; `offer` returns true when the entry was kept.
class BestK {
public:
    explicit BestK(uint64_t k, size_t reserve_hint = 0) : k_(k) {
        heap_.reserve(static_cast<size_t>(std::min<uint64_t>({k, 100, reserve_hint ? reserve_hint : 100})));
    }
    bool full() const noexcept { return heap_.size() >= k_; }
    // The score an entry must reach to enter (meaningful when full).
    double min_score() const noexcept { return heap_.front().score; }
    bool offer(Scored e) {
        if (k_ == 0) return false;
        if (heap_.size() < k_) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
            return true;
        }
        if (!ranks_before(e, heap_.front())) return false;
        std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
        heap_.back() = e;
        std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        return true;
    }
    std::vector<Scored>& entries() noexcept { return heap_; }

private:
    uint64_t k_;
    std::vector<Scored> heap_;  // a max-heap under "ranks before" = worst at front
};

}  // namespace process
