#include "distance/bktree/bktree.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include "algorithms/levenshtein.hpp"

namespace distance::bktree {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

uint64_t byte_signature(std::string_view s) noexcept {
    uint64_t sig = 0;
    for (unsigned char c : s) sig |= uint64_t{1} << (c & 63);
    return sig;
}

uint64_t byte_distance(std::string_view a, std::string_view b) {
    return algorithms::levenshtein_uniform(bytes_of(a), bytes_of(b));
}

bool BKTree::insert(std::string_view t) {
    if (nodes_.empty()) {
        nodes_.push_back(BKNode{std::string(t), {}, 0, byte_signature(t)});
        return true;
    }
    size_t x = 0;
    while (true) {
        const uint64_t k = byte_distance(nodes_[x].value, t);
        if (k == 0) return false;
        const std::vector<BKChild>& ch = nodes_[x].children;
        auto it = std::find_if(ch.begin(), ch.end(), [k](const BKChild& c) { return c.edge == k; });
        if (it != ch.end()) {
            x = it->index;
            continue;
        }
        const size_t idx = nodes_.size();
        nodes_.push_back(BKNode{std::string(t), {}, 0, byte_signature(t)});
        try {
            nodes_[x].children.push_back(BKChild{k, idx});
        } catch (...) {
            nodes_.pop_back();
            throw;
        }
        nodes_[x].max_edge = std::max(nodes_[x].max_edge, k);
        return true;
    }
}

namespace {

// d(node, t) for one query t against many nodes, or kExceeded when it is
// above `bound`. A query of at most 64 bytes gets its bit masks built once
// and runs the one-word kernel directly on each node's text; the results
// are those of levenshtein_uniform.
class QueryDistance {
public:
    explicit QueryDistance(std::string_view t) : t_(t) {
        if (!t.empty() && t.size() <= 64) pm_.emplace(bytes_of(t));
    }

    uint64_t operator()(std::string_view value, uint64_t bound) const {
        if (!pm_) return algorithms::levenshtein_uniform(bytes_of(value), bytes_of(t_), bound);
        return algorithms::levenshtein_prepared64(*pm_, t_.size(), bytes_of(value), bound);
    }

private:
    std::string_view t_;
    std::optional<algorithms::PatternMask64> pm_;
};

}  // namespace

bool BKTree::has_within(std::string_view t, uint64_t r, std::vector<StackEntry>& stack) const {
    const uint64_t sig = byte_signature(t);
    const QueryDistance distance_to(t);
    stack.clear();
    stack.push_back(StackEntry{0, 0});
    while (!stack.empty()) {
        const BKNode& node = nodes_[stack.back().index];
        stack.pop_back();
        // Beyond max_edge + r no child can be in the band: the exact
        // distance is not needed there, and a lower bound above it settles
        // the node.
        const uint64_t bound = algorithms::sat_add(node.max_edge, r);
        const uint64_t lower = std::max({algorithms::abs_diff(node.value.size(), t.size()),
                                         static_cast<uint64_t>(std::popcount(node.signature & ~sig)),
                                         static_cast<uint64_t>(std::popcount(sig & ~node.signature))});
        if (lower > bound) continue;
        const uint64_t k = distance_to(node.value, bound);
        if (k <= r) return true;
        if (k == algorithms::kExceeded) continue;
        // Every child in the band must be searched unless a duplicate turns
        // up, and a duplicate x of t most likely lies at d(node, x) close to
        // k: the children are pushed farthest edge first, so that the
        // nearest is searched first and a duplicate ends the search early.
        const uint64_t lo = k - r, hi = algorithms::sat_add(k, r);
        const size_t base = stack.size();
        for (const BKChild& c : node.children) {
            if (c.edge < lo || c.edge > hi) continue;
            const uint64_t off = algorithms::abs_diff(c.edge, k);
            size_t i = stack.size();
            stack.push_back(StackEntry{c.index, off});
            for (; i > base && stack[i - 1].offset < off; --i) stack[i] = stack[i - 1];
            stack[i] = StackEntry{c.index, off};
        }
    }
    return false;
}

std::vector<size_t> BKTree::dedupe(std::span<const std::string_view> items, uint64_t r, parallel::Stop& stop) {
    const size_t before = nodes_.size();
    try {
        std::vector<size_t> kept;
        std::vector<StackEntry> stack;
        for (size_t i = 0; i < items.size(); ++i) {
            // One item is a whole search of the tree: worth a poll each.
            stop.check();
            if (!nodes_.empty() && has_within(items[i], r, stack)) continue;
            insert(items[i]);
            kept.push_back(i);
        }
        return kept;
    } catch (...) {
        truncate(before);
        throw;
    }
}

void BKTree::truncate(size_t count) noexcept {
    if (count >= nodes_.size()) return;
    nodes_.resize(count);
    for (BKNode& n : nodes_) {
        auto& ch = n.children;
        if (ch.empty() || ch.back().index < count) continue;
        while (!ch.empty() && ch.back().index >= count) ch.pop_back();
        n.max_edge = 0;
        for (const BKChild& c : ch) n.max_edge = std::max(n.max_edge, c.edge);
    }
}

std::vector<std::string_view> BKTree::all_values() const {
    std::vector<std::string_view> out;
    if (nodes_.empty()) return out;
    out.reserve(nodes_.size());
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        const BKNode& node = nodes_[stack.back()];
        stack.pop_back();
        out.push_back(node.value);
        for (const BKChild& c : node.children) stack.push_back(c.index);
    }
    return out;
}

}  // namespace distance::bktree
