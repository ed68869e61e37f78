// The bounded selection of the search results: the n best of a stream of
// (index, score) candidates offered in ascending index order.
//
// A min-heap on the score in an array (children of p at 2p+1 and 2p+2). A
// candidate enters a full heap only when its score is strictly greater than
// the smallest kept score, and sifts down into the child with the smaller
// score (the right one on a tie) while that child's score is strictly below
// its own. At the end the heap array, in its own order, goes to the
// score-descending order; the exact rules matter because they decide which
// of several tied candidates survive and in which order they come out.
#pragma once
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithms/score_order.hpp"

namespace search {

class BoundedHeap {
public:
    using Entry = algorithms::ScoredIndex;

    BoundedHeap(std::vector<Entry>& storage, uint64_t n) : h_(storage), n_(n) {
        h_.reserve(static_cast<size_t>(std::min<uint64_t>(n, 100)));
    }

    bool full() const noexcept { return h_.size() >= n_; }
    // The smallest kept score (the heap must not be empty).
    double min_score() const noexcept { return h_[0].score; }

    void offer(Entry x) {
        // What the tie rules rest on: candidates come in ascending index
        // order, and a full heap's smallest score never falls.
        assert(x.index >= next_index_);
#ifndef NDEBUG
        next_index_ = x.index + 1;
        struct Check {
            const BoundedHeap& h;
            ~Check() { assert(!h.full() || h.h_.empty() || !(h.h_[0].score < h.floor_)); }
        } check{*this};
        if (full() && !h_.empty()) floor_ = h_[0].score;
#endif
        if (h_.size() < n_) {
            size_t p = h_.size();
            h_.push_back(x);
            while (p > 0) {
                const size_t parent = (p - 1) / 2;
                if (!(x.score < h_[parent].score)) break;
                h_[p] = h_[parent];
                p = parent;
            }
            h_[p] = x;
            return;
        }
        if (h_.empty() || !(x.score > h_[0].score)) return;
        const size_t size = h_.size();
        size_t p = 0;
        while (2 * p + 2 < size) {
            const size_t l = 2 * p + 1, r = 2 * p + 2;
            const size_t c = h_[r].score <= h_[l].score ? r : l;
            if (h_[c].score >= x.score) {
                h_[p] = x;
                return;
            }
            h_[p] = h_[c];
            p = c;
        }
        // p may have a left child only: the last entry.
        if (2 * p + 1 < size && x.score > h_[2 * p + 1].score) {
            h_[p] = h_[2 * p + 1];
            p = 2 * p + 1;
        }
        h_[p] = x;
    }

private:
    std::vector<Entry>& h_;
    uint64_t n_;
#ifndef NDEBUG
    uint64_t next_index_ = 0;
    double floor_ = -std::numeric_limits<double>::infinity();
#endif
};

// The n best of `total` candidates offered in ascending index order, in the
// score-descending order: through the bounded heap when total > heap_above
// and n < total, else by collecting every candidate. `Produce` is called
// with an `offer(index, score)` sink.
template <class Produce>
std::vector<algorithms::ScoredIndex> select_best(uint64_t n, size_t total, size_t heap_above, Produce&& produce) {
    std::vector<algorithms::ScoredIndex> out;
    if (n == 0) return out;
    if (total > heap_above && n < total) {
        BoundedHeap heap(out, n);
        produce([&](size_t index, double score) { heap.offer({index, score}); });
    } else {
        produce([&](size_t index, double score) { out.push_back({index, score}); });
    }
    algorithms::sort_by_score_desc(out);
    if (out.size() > n) out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace search
