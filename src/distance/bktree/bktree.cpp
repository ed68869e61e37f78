#include "distance/bktree/bktree.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>

#include "algorithms/levenshtein.hpp"
#include "utils/keyed_hash.hpp"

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

namespace {

// The hashes of the distinct texts made from t by deleting at most r bytes
// (r <= 2), sorted. `buf` is scratch. The texts are the caller's, so the
// hash is keyed: nobody can aim many variants at one probe run.
void deletion_variants(std::string_view t, uint64_t r, std::string& buf, std::vector<uint64_t>& out) {
    const auto hash = [](std::string_view s) { return utils::keyed_hash(s); };
    out.clear();
    out.push_back(hash(t));
    const size_t n = t.size();
    for (size_t i = 0; i < n; ++i) {
        // Deleting any byte of a run of equal bytes gives the same text.
        if (i > 0 && t[i] == t[i - 1]) continue;
        buf.assign(t.substr(0, i));
        buf.append(t.substr(i + 1));
        out.push_back(hash(buf));
        if (r < 2) continue;
        for (size_t j = i + 1; j < n; ++j) {
            if (j > i + 1 && t[j] == t[j - 1]) continue;
            buf.assign(t.substr(0, i));
            buf.append(t.substr(i + 1, j - i - 1));
            buf.append(t.substr(j + 1));
            out.push_back(hash(buf));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// A multimap from variant hash to node index in one open-addressing table of
// 64-bit slots: the hash's high 32 bits (its tag, which also picks the first
// slot to probe) beside the node index + 1 (0 marks an empty slot). Equal
// tags of different hashes only add candidates.
class VariantTable {
public:
    // Room for `entries` at a load of at most 3/4.
    void reserve(size_t entries, parallel::Stop& stop) {
        size_t cap = 1024;
        while (4 * entries > 3 * cap) cap *= 2;
        if (cap > slots_.size()) rehash(cap, stop);
    }

    void add(uint64_t h, uint32_t node, parallel::Stop& stop) {
        if (4 * (count_ + 1) > 3 * slots_.size()) rehash(std::max<size_t>(1024, 2 * slots_.size()), stop);
        const uint64_t entry = (h & kTagMask) | (uint64_t{node} + 1);
        size_t i = first_slot(entry);
        while (slots_[i] != 0) i = (i + 1) & mask_;
        slots_[i] = entry;
        ++count_;
    }

    // Whether f(node) holds for some node stored under a hash with h's tag.
    template <class F>
    bool any_of(uint64_t h, F&& f) const {
        if (slots_.empty()) return false;
        const uint64_t tag = h & kTagMask;
        for (size_t i = first_slot(h); slots_[i] != 0; i = (i + 1) & mask_) {
            if ((slots_[i] & kTagMask) == tag && f(static_cast<size_t>((slots_[i] & ~kTagMask) - 1))) return true;
        }
        return false;
    }

private:
    static constexpr uint64_t kTagMask = 0xFFFFFFFF00000000u;

    size_t first_slot(uint64_t h) const noexcept { return static_cast<size_t>(h >> 32) & mask_; }

    // A table of `cap` slots holding the same entries. For 200,000 kept
    // items at threshold 2 the last growth moves millions of entries, each
    // to a random slot (half a second), so it is done a slice at a time,
    // polling `stop`; a stop leaves the table as it was.
    void rehash(size_t cap, parallel::Stop& stop) {
        constexpr size_t kSlice = size_t{1} << 16;  // slots cleared or entries moved between polls
        std::vector<uint64_t> grown;
        grown.reserve(cap);
        while (grown.size() < cap) {
            stop.check();
            grown.resize(std::min(cap, grown.size() + kSlice), 0);
        }
        const size_t mask = cap - 1;
        parallel::Ticker tick(stop, kSlice);
        for (uint64_t e : slots_) {
            tick();
            if (e == 0) continue;
            size_t i = static_cast<size_t>(e >> 32) & mask;
            while (grown[i] != 0) i = (i + 1) & mask;
            grown[i] = e;
        }
        slots_.swap(grown);
        mask_ = mask;
    }

    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace

std::vector<size_t> BKTree::dedupe_indexed(std::span<const std::string_view> items, uint64_t r, parallel::Stop& stop) {
    VariantTable table;
    std::string buf;
    std::vector<uint64_t> variants;
    // At most 1 + L variants of a text of L bytes for r = 1, and
    // 1 + L + L(L-1)/2 for r = 2. How many items will be kept is not known:
    // the table grows with them rather than being sized for all (its pages
    // cost more than a few rehashes).
    auto variants_of = [r](size_t len) -> size_t {
        if (len > kIndexedLength) return 0;
        return 1 + len + (r == 2 ? len * (len - 1) / 2 : 0);
    };
    size_t estimate = 0;
    for (const BKNode& node : nodes_) estimate += variants_of(node.value.size());
    table.reserve(estimate, stop);
    auto index = [&](std::string_view t, size_t node) {
        if (t.size() > kIndexedLength) return;
        deletion_variants(t, r, buf, variants);
        for (uint64_t h : variants) table.add(h, static_cast<uint32_t>(node), stop);
    };
    // Whether the tree holds a text too long for the index.
    bool long_stored = false;
    parallel::Ticker tick(stop, 64);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        tick();
        index(nodes_[i].value, i);
        long_stored |= nodes_[i].value.size() > kIndexedLength;
    }
    std::vector<size_t> kept;
    std::vector<StackEntry> stack;
    for (size_t i = 0; i < items.size(); ++i) {
        tick();
        const std::string_view t = items[i];
        bool duplicate = false;
        if (!nodes_.empty()) {
            if (t.size() > kIndexedLength || (long_stored && t.size() + r > kIndexedLength)) {
                // A text within r of t may be a long one, which only the
                // tree holds.
                duplicate = has_within(t, r, stack);
            } else {
                const QueryDistance distance_to(t);
                deletion_variants(t, r, buf, variants);
                for (uint64_t h : variants) {
                    duplicate = table.any_of(h, [&](size_t node) { return distance_to(nodes_[node].value, r) <= r; });
                    if (duplicate) break;
                }
            }
        }
        if (duplicate) continue;
        if (insert(t)) {
            index(t, nodes_.size() - 1);
            long_stored |= t.size() > kIndexedLength;
        }
        kept.push_back(i);
    }
    return kept;
}

std::vector<size_t> BKTree::dedupe(std::span<const std::string_view> items, uint64_t r, parallel::Stop& stop) {
    const size_t before = nodes_.size();
    try {
        // The index pays when the call brings many items compared with what
        // the tree holds already (it indexes the stored texts first).
        if ((r == 1 || r == 2) && items.size() >= 256 && items.size() >= nodes_.size() / 4 &&
            nodes_.size() + items.size() < std::numeric_limits<uint32_t>::max()) {
            return dedupe_indexed(items, r, stop);
        }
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
