// The BK-tree core: its structure keeps the invariants the search relies
// on, and dedupe agrees with comparing every pair, on random word lists at
// several thresholds, with texts on both sides of the 64-byte query masks.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algorithms/levenshtein.hpp"
#include "algorithms/pattern_mask.hpp"
#include "distance/bktree/bktree.hpp"
#include "kernel_reference.hpp"

namespace {

using distance::bktree::BKTree;

// The reference Levenshtein over bytes is the oracle that every tree result is checked against.
uint64_t dist(std::string_view a, std::string_view b) {
    return ref::levenshtein<uint8_t>({reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                                     {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

// Length runs 0 to max_len, so empty words occur, and small alphabets make duplicates likely.
std::vector<std::string> random_words(std::mt19937_64& rng, size_t count, size_t max_len, std::string_view alphabet) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string w(rng() % (max_len + 1), ' ');
        for (char& c : w) c = alphabet[rng() % alphabet.size()];
        out.push_back(w);
    }
    return out;
}

void check_invariants(const BKTree& t) {
    const auto& nodes = t.nodes();
    std::vector<int> parents(nodes.size(), 0);
    std::set<std::string> values;
    for (const auto& node : nodes) {
        // A value stored in two nodes would fail insert's duplicate rule.
        EXPECT_TRUE(values.insert(node.value).second) << "stored twice: " << node.value;
        std::set<uint64_t> edges;
        uint64_t max_edge = 0;
        for (const auto& c : node.children) {
            // Each edge is labelled with the distance from parent to child, which search uses to
            // prune.
            EXPECT_EQ(c.edge, dist(node.value, nodes[c.index].value));
            // A node has at most one child per distance, the property that lets insert descend
            // down one edge.
            EXPECT_TRUE(edges.insert(c.edge).second);
            max_edge = std::max(max_edge, c.edge);
            ++parents[c.index];
        }
        // The cached max_edge equals the largest child edge, and 0 for a leaf.
        EXPECT_EQ(node.max_edge, max_edge);
        EXPECT_EQ(node.signature, distance::bktree::byte_signature(node.value));
    }
    // The root, index 0, has no parent and every other node exactly one, so the nodes form a
    // single tree.
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(parents[i], i == 0 ? 0 : 1) << i;
}

TEST(BKTree, DedupeAgreesWithEveryPair) {
    std::mt19937_64 rng(17);
    // r = 0 drops exact duplicates only; r = 6 merges widely.
    for (uint64_t r : {0u, 1u, 2u, 3u, 6u}) {
        for (size_t max_len : {6u, 80u}) {
            const auto items = random_words(rng, max_len < 10 ? 400 : 120, max_len, "abc\xc3");
            std::vector<std::string_view> views(items.begin(), items.end());
            BKTree t;
            const auto kept = t.dedupe(views, r);
            std::vector<size_t> expected;
            // Greedy reference: an item is kept when no earlier kept item lies within r; kept
            // holds input indexes in input order.
            for (size_t i = 0; i < items.size(); ++i) {
                bool dup = false;
                for (size_t k : expected) dup = dup || dist(items[k], items[i]) <= r;
                if (!dup) expected.push_back(i);
            }
            EXPECT_EQ(kept, expected) << "r=" << r << " max_len=" << max_len;
            // Only the kept items enter the tree.
            EXPECT_EQ(t.size(), expected.size());
            check_invariants(t);
        }
    }
}

// A call stopped at once (the index's first growth polls) leaves the tree
// as it was; the same call unstopped then keeps what a fresh tree keeps.
TEST(BKTree, AStoppedDedupeLeavesTheTree) {
    std::mt19937_64 rng(29);
    const auto first = random_words(rng, 300, 10, "abcdef");
    const auto more = random_words(rng, 3000, 12, "abcdef");
    std::vector<std::string_view> first_views(first.begin(), first.end()), views(more.begin(), more.end());
    BKTree t, fresh;
    t.dedupe(first_views, 2);
    fresh.dedupe(first_views, 2);
    const auto before = t.all_values();
    parallel::Stop stopped;
    // The stop is requested before the call, so it throws at its first poll.
    stopped.request();
    EXPECT_THROW(t.dedupe(views, 2, stopped), parallel::Stopped);
    EXPECT_EQ(t.all_values(), before);
    check_invariants(t);
    // The two dedupe calls run on separate trees, so their evaluation order does not matter.
    EXPECT_EQ(t.dedupe(views, 2), fresh.dedupe(views, 2));
    EXPECT_EQ(t.all_values(), fresh.all_values());
}

TEST(BKTree, AllValuesIsAPreorder) {
    std::mt19937_64 rng(3);
    BKTree t;
    for (const auto& w : random_words(rng, 300, 7, "abcd")) t.insert(w);
    check_invariants(t);
    const auto values = t.all_values();
    ASSERT_EQ(values.size(), t.size());
    // Every node comes after its parent; re-inserting the list rebuilds the
    // same parent-child pairs.
    std::map<std::string_view, size_t> pos;
    // Each value's position in the preorder, used to check that a parent precedes its child.
    for (size_t i = 0; i < values.size(); ++i) pos[values[i]] = i;
    std::set<std::pair<std::string, std::string>> pairs, rebuilt_pairs;
    for (const auto& node : t.nodes())
        for (const auto& c : node.children) {
            EXPECT_LT(pos[node.value], pos[t.nodes()[c.index].value]);
            pairs.insert({node.value, t.nodes()[c.index].value});
        }
    BKTree rebuilt;
    // Inserting in preorder adds every parent before its children, so each value descends to the
    // same place.
    for (auto v : values) rebuilt.insert(v);
    for (const auto& node : rebuilt.nodes())
        for (const auto& c : node.children) rebuilt_pairs.insert({node.value, rebuilt.nodes()[c.index].value});
    EXPECT_EQ(pairs, rebuilt_pairs);
}

// The search's distance: one query's masks against many texts, with every
// kind of bound, including ones no distance of the lengths can reach.
TEST(BKTree, PreparedQueryDistance) {
    std::mt19937_64 rng(23);
    const auto words = random_words(rng, 120, 70, "abcd");
    for (const auto& q : words) {
        // Empty queries and queries past 64 bytes are skipped because the mask holds one 64-bit
        // word.
        if (q.empty() || q.size() > 64) continue;
        const algorithms::PatternMask64 pm(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(q.data()), q.size()));
        for (size_t k = 0; k < 20; ++k) {
            const std::string& t = words[rng() % words.size()];
            const std::span<const uint8_t> ts(reinterpret_cast<const uint8_t*>(t.data()), t.size());
            const uint64_t d = dist(q, t);
            EXPECT_EQ(algorithms::levenshtein_prepared64(pm, q.size(), ts), d);
            // Example: with d = 3, bounds 2 and 0 give kExceeded, while 3, 4 and 200 give 3.
            for (uint64_t bound : {uint64_t{0}, uint64_t{1}, d, d + 1, d ? d - 1 : 0, uint64_t{200}, algorithms::kExceeded}) {
                const uint64_t want = d > bound ? algorithms::kExceeded : d;
                EXPECT_EQ(algorithms::levenshtein_prepared64(pm, q.size(), ts, bound), want) << q << " / " << t;
            }
        }
    }
}

TEST(BKTree, EmptyTextAndSwap) {
    BKTree t, u;
    // The empty string is a valid value; inserting it a second time returns false.
    EXPECT_TRUE(t.insert(""));
    EXPECT_FALSE(t.insert(""));
    EXPECT_TRUE(t.insert("ab"));
    std::vector<std::string_view> items{"a", "abc", ""};
    // "a" and "abc" are each within 1 of "ab", and "" is already stored, so nothing is kept.
    EXPECT_EQ(t.dedupe(items, 1), std::vector<size_t>{});
    // swap exchanges whole contents: t ends empty and u holds the two values.
    t.swap(u);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(u.size(), 2u);
}

}  // namespace
