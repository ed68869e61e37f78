#include "distance/bktree/bktree.hpp"

#include <algorithm>

#include "algorithms/levenshtein.hpp"

namespace distance::bktree {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

uint64_t byte_distance(std::string_view a, std::string_view b) {
    return algorithms::levenshtein_uniform(bytes_of(a), bytes_of(b));
}

bool BKTree::insert(std::string_view t) {
    if (nodes_.empty()) {
        nodes_.push_back(BKNode{std::string(t), {}, 0});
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
        nodes_.push_back(BKNode{std::string(t), {}, 0});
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

bool BKTree::has_within(std::string_view t, uint64_t r, std::vector<size_t>& stack) const {
    stack.clear();
    stack.push_back(0);
    while (!stack.empty()) {
        const BKNode& node = nodes_[stack.back()];
        stack.pop_back();
        // Beyond max_edge + r no child can be in the band: the exact
        // distance is not needed there.
        const uint64_t bound = algorithms::sat_add(node.max_edge, r);
        const uint64_t k = algorithms::levenshtein_uniform(bytes_of(node.value), bytes_of(t), bound);
        if (k <= r) return true;
        if (k == algorithms::kExceeded) continue;
        const uint64_t lo = k - r, hi = algorithms::sat_add(k, r);
        for (const BKChild& c : node.children)
            if (c.edge >= lo && c.edge <= hi) stack.push_back(c.index);
    }
    return false;
}

std::vector<size_t> BKTree::dedupe(std::span<const std::string_view> items, uint64_t r) {
    std::vector<size_t> kept;
    std::vector<size_t> stack;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!nodes_.empty() && has_within(items[i], r, stack)) continue;
        insert(items[i]);
        kept.push_back(i);
    }
    return kept;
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
