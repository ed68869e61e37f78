// A Burkhard-Keller tree of distinct texts under the unit-cost Levenshtein
// distance of their UTF-8 bytes, used to drop near-duplicates.
//
// Every node but the root hangs under its parent at an edge equal to the
// distance between the two; siblings have different edges. For a query q at
// node x with k = d(x, q), the triangle inequality says that a text within r
// of q can only lie under a child whose edge e satisfies k - r <= e <= k + r,
// so a search follows only that band of children. Nodes live in one vector
// and refer to each other by index; the children of a node are a short
// vector of (edge, index) pairs, since a node rarely has more than a few
// dozen (an edge is at most the longer text's length).
//
// A search needs the exact distance only while it can still select a child:
// once k is above the largest edge plus r, no child is in the band. The
// distance kernel is therefore given that bound as its cutoff, which lets it
// stop early on the many pairs of unrelated texts. Most pairs do not even
// get that far: each node keeps a 64-bit signature of the byte values it
// holds (bit b & 63 for every byte b), and a text that holds x values the
// other lacks needs at least x edits (each such value has an occurrence that
// must be deleted or replaced, one edit each). Values that share a bit only
// make the count smaller, so the bound stays a lower bound. Together with
// the difference of the lengths it rejects most pairs without the kernel.
//
// Large dedupe calls at thresholds 1 and 2 find duplicates through a
// deletion-neighbourhood index instead of the tree search: if d(a, b) <= r,
// deleting at most r bytes from each of a and b yields a common text (a
// replacement is a deletion on both sides, an insertion one on the other).
// The index maps a hash of every text obtained from a stored text by at
// most r deletions to that text; an item's own deletion variants, looked up
// there, name every stored text that can lie within r, and the exact
// distance decides. Hash collisions only add candidates, so the answer is
// the tree search's. Texts longer than kIndexedLength bytes (whose variants
// grow as the square of the length) stay out of the index, and items that
// could lie within r of one of them are searched in the tree. The tree
// itself is built exactly as before: kept items are inserted in input order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/stop.hpp"

namespace distance::bktree {

struct BKChild {
    uint64_t edge;
    size_t index;
};

struct BKNode {
    std::string value;
    std::vector<BKChild> children;
    uint64_t max_edge = 0;   // the largest edge among the children
    uint64_t signature = 0;  // bit (b & 63) set for every byte b of value
};

// The signature of a text (see BKNode).
uint64_t byte_signature(std::string_view s) noexcept;

// d(a, b): unit-cost Levenshtein distance of the bytes of a and b.
uint64_t byte_distance(std::string_view a, std::string_view b);

class BKTree {
public:
    bool empty() const noexcept { return nodes_.empty(); }
    size_t size() const noexcept { return nodes_.size(); }
    const std::vector<BKNode>& nodes() const noexcept { return nodes_; }

    // Stores t unless an equal text is stored; true when it was stored.
    // On std::bad_alloc the tree is unchanged.
    bool insert(std::string_view t);

    // The indices of the items kept, in input order: an item is kept (and
    // stored) when no stored text, earlier kept items included, lies within
    // r of it; otherwise it is dropped. `stop` is polled between items; when
    // it stops the call (parallel::Stopped), or memory runs out, the tree is
    // left as it was before the call.
    std::vector<size_t> dedupe(std::span<const std::string_view> items, uint64_t r,
                               parallel::Stop& stop = parallel::Stop::never());

    // Every stored text in depth-first preorder: a node before its
    // descendants, the children of a node pushed in their stored order (so
    // the last child is listed first).
    std::vector<std::string_view> all_values() const;

    void swap(BKTree& other) noexcept { nodes_.swap(other.nodes_); }

    // Texts up to this length (bytes) go into the deletion index.
    static constexpr size_t kIndexedLength = 32;

private:
    struct StackEntry {
        size_t index;
        uint64_t offset;  // |edge - k| at the parent, for the search order
    };
    // True when a stored text lies within r of t.
    bool has_within(std::string_view t, uint64_t r, std::vector<StackEntry>& stack) const;
    std::vector<size_t> dedupe_indexed(std::span<const std::string_view> items, uint64_t r, parallel::Stop& stop);
    // Drops the nodes from index `count` on, which are the latest stored:
    // each hangs last under its parent, so the tree is again what it was
    // when it held `count` nodes.
    void truncate(size_t count) noexcept;

    std::vector<BKNode> nodes_;
};

}  // namespace distance::bktree
