// The Levenshtein kernels against the plain dynamic program: unit costs on
// every engine (single word, small band, block band, full), any costs on the
// weighted program, for the three element widths, with and without cutoffs.
#include <gtest/gtest.h>

#include <string_view>

#include "algorithms/levenshtein.hpp"
#include "kernel_reference.hpp"

using algorithms::Cutoff;
using algorithms::kExceeded;
using algorithms::LevenshteinWeights;

namespace {

constexpr uint64_t kMax = kExceeded;

using ref::seq;
using ref::sp;

// Each cutoff probes one side of the true distance d: d itself and d + 1 must pass, and d - 1 or d
// / 2 must be refused. For d = 5 the list is {none, 0, 5, 6, extra, kMax - 1, kMax, 4, 2}. d / 2
// is added only when d > 2, because for d = 1 or 2 it equals 0 or d - 1. Duplicates only repeat a
// check.
std::vector<Cutoff> cutoffs_around(uint64_t d, uint64_t extra) {
    std::vector<Cutoff> ks{std::nullopt, 0, d, d + 1, extra, kMax - 1, kMax};
    if (d > 0) ks.push_back(d - 1);
    if (d > 2) ks.push_back(d / 2);
    return ks;
}

template <class T>
void check_pair(const std::vector<T>& a, const std::vector<T>& b, const LevenshteinWeights& w, uint64_t extra) {
    // The reference takes the costs in the order insert, delete, replace, which is also the order
    // of LevenshteinWeights' brace initialisers below.
    const uint64_t d = ref::levenshtein(sp(a), sp(b), w.insert_cost, w.delete_cost, w.replace_cost);
    for (Cutoff k : cutoffs_around(d, extra)) {
        SCOPED_TRACE(k ? std::to_string(*k) : std::string("none"));
        // A result is refused only when a cutoff is set and d > *k. With d = 3, a cutoff of 2
        // gives kExceeded and a cutoff of 3 gives 3. A cutoff of kMax can never be passed by d, so
        // it always gives d.
        EXPECT_EQ(algorithms::levenshtein(sp(a), sp(b), w, k), k && d > *k ? kExceeded : d);
    }
}

template <class T>
class Levenshtein : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(Levenshtein, Widths);

TYPED_TEST(Levenshtein, KnownValues) {
    using T = TypeParam;
    struct Case {
        std::string_view a, b;
        LevenshteinWeights w;
        uint64_t d;
    };
    // Weights are {insert, delete, replace}, and {} means unit costs. For "abc" to "xbc" with {5,
    // 1, 10}, deleting 'a' and inserting 'x' costs 1 + 5 = 6, which is cheaper than one
    // replacement at 10. For "" to "ab" with {3, 1, 1}, two insertions cost 6.
    const Case cases[] = {
        {"", "", {}, 0},
        {"", "", {3, 5, 7}, 0},
        {"flaw", "lawn", {}, 2},
        {"abc", "axc", {}, 1},
        {"abc", "axc", {1, 1, 2}, 2},
        {"flaw", "lawn", {2, 2, 2}, 4},
        {"abc", "", {0, 1, 1}, 3},
        {"", "abc", {0, 1, 1}, 0},
        {"abc", "abd", {1, 1, 0}, 0},
        {"abc", "xbc", {5, 1, 10}, 6},
        {"abc", "yabd", {}, 2},
        {"", "ab", {3, 1, 1}, 6},
        {"kitten", "sitting", {0, 0, 0}, 0},
        {"kitten", "sitting", {0, 0, 5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        auto a = seq<T>(c.a), b = seq<T>(c.b);
        EXPECT_EQ(algorithms::levenshtein(sp(a), sp(b), c.w), c.d);
    }
    // With {1, 1, 2}, three replacements (3 * 2) and three deletions plus three insertions both
    // cost 6. The lengths 3 and 4 with unit costs give 3 replacements and 1 insertion, which is 4.
    EXPECT_EQ(algorithms::levenshtein_maximum(3, 3, {1, 1, 2}), 6u);
    EXPECT_EQ(algorithms::levenshtein_maximum(0, 2, {3, 1, 1}), 6u);
    EXPECT_EQ(algorithms::levenshtein_maximum(3, 4, {}), 4u);
}

TYPED_TEST(Levenshtein, SwappingInputs) {
    using T = TypeParam;
    ref::Gen<T> g(5);
    for (int round = 0; round < 40; ++round) {
        auto a = g.seq(g.below(150), 4), b = g.seq(g.below(150), 4);
        // Unit costs are symmetric. Under weights, inserting into a is deleting from b, so the
        // swapped call swaps the insert and delete costs.
        EXPECT_EQ(algorithms::levenshtein(sp(a), sp(b)), algorithms::levenshtein(sp(b), sp(a)));
        LevenshteinWeights w{1 + g.below(5), 1 + g.below(5), 1 + g.below(9)};
        LevenshteinWeights t{w.delete_cost, w.insert_cost, w.replace_cost};
        EXPECT_EQ(algorithms::levenshtein(sp(a), sp(b), w), algorithms::levenshtein(sp(b), sp(a), t));
    }
}

TYPED_TEST(Levenshtein, UnitRandomAgainstReference) {
    using T = TypeParam;
    ref::Gen<T> g(300 + sizeof(T));
    for (size_t la : ref::kEdgeLengths)
        for (size_t lb : ref::kEdgeLengths)
            for (unsigned alphabet : {2u, 26u}) {
                SCOPED_TRACE(std::to_string(la) + "x" + std::to_string(lb));
                // The cross product of edge lengths with a binary and a 26-letter alphabet. The
                // extra cutoff is drawn from g.below(la + lb + 1).
                check_pair(g.seq(la, alphabet), g.seq(lb, alphabet), {}, g.below(la + lb + 1));
            }
}

// Near copies of long sequences: small distances go through the bands.
TYPED_TEST(Levenshtein, UnitBandsAgainstReference) {
    using T = TypeParam;
    ref::Gen<T> g(400 + sizeof(T));
    for (int round = 0; round < 80; ++round) {
        // Lengths start at 65, which keeps a longer than 64 elements.
        size_t len = 65 + g.below(700);
        unsigned alphabet = 2 + unsigned(g.below(30));
        auto a = g.seq(len, alphabet);
        // Rounds cycle through edit counts: below 8, below 40, and up to a third of the length.
        // This spreads the distances from tiny to large.
        size_t edits = round % 4 == 0 ? g.below(8) : round % 4 == 1 ? g.below(40) : g.below(len / 3 + 1);
        auto b = g.mutate(a, edits, alphabet);
        SCOPED_TRACE("round " + std::to_string(round));
        check_pair(a, b, {}, g.below(len));
        check_pair(b, a, {}, g.below(160));
    }
}

// Long inputs with one region of difference, and unrelated ones: the length
// difference alone, and the widening of the band up to the full engine.
TYPED_TEST(Levenshtein, UnitLongInputs) {
    using T = TypeParam;
    ref::Gen<T> g(500 + sizeof(T));
    std::vector<T> a = g.seq(10000, 26), b = a;
    // The replacement value is chosen to differ from the original, so the distance is exactly 1.
    b[5000] = a[5000] == T('a') ? T('b') : T('a');
    EXPECT_EQ(algorithms::levenshtein(sp(a), sp(b)), 1u);
    for (size_t len : {1000, 1500}) {
        // y is up to 299 elements longer than x and unrelated to it, so the distance is large.
        // Passing d must return d, and d - 1 must be refused.
        auto x = g.seq(len, 4), y = g.seq(len + g.below(300), 4);
        uint64_t d = ref::levenshtein(sp(x), sp(y));
        EXPECT_EQ(algorithms::levenshtein(sp(x), sp(y)), d);
        EXPECT_EQ(algorithms::levenshtein(sp(x), sp(y), {}, d), d);
        EXPECT_EQ(algorithms::levenshtein(sp(x), sp(y), {}, d - 1), kExceeded);
        auto z = g.mutate(x, len / 10, 4);
        d = ref::levenshtein(sp(x), sp(z));
        EXPECT_EQ(algorithms::levenshtein(sp(x), sp(z)), d);
        // The near copy is checked with the arguments in the other order, and under the cutoffs.
        EXPECT_EQ(algorithms::levenshtein(sp(z), sp(x), {}, d), d);
        EXPECT_EQ(algorithms::levenshtein(sp(z), sp(x), {}, d - 1), kExceeded);
    }
}

TYPED_TEST(Levenshtein, WeightedRandomAgainstReference) {
    using T = TypeParam;
    ref::Gen<T> g(600 + sizeof(T));
    // Each of the three costs is set to zero in one shape, and replacement is set both cheaper and
    // dearer than a deletion plus an insertion.
    const LevenshteinWeights shapes[] = {
        {1, 1, 2}, {2, 2, 2}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 3}, {5, 1, 10}, {3, 7, 4}, {1, 2, 3}, {4, 4, 9},
    };
    for (const LevenshteinWeights& w : shapes) {
        for (int round = 0; round < 25; ++round) {
            size_t la = g.below(90), lb = g.below(90);
            auto a = g.seq(la, 3 + unsigned(g.below(10)));
            // Odd rounds compare a with a near copy of itself. Even rounds compare it with an
            // unrelated sequence.
            auto b = round % 2 ? g.mutate(a, g.below(10), 8) : g.seq(lb, 6);
            SCOPED_TRACE(std::to_string(w.insert_cost) + "," + std::to_string(w.delete_cost) + "," +
                         std::to_string(w.replace_cost));
            check_pair(a, b, w, g.below(200));
        }
    }
}

// Sums past 2^64 - 1 stick there instead of wrapping to small values.
TYPED_TEST(Levenshtein, WeightsSaturate) {
    using T = TypeParam;
    auto abc = seq<T>("abc"), e = seq<T>(""), xyz = seq<T>("xyz"), ab = seq<T>("ab");
    // kMax is 2^64 - 1, so big is 2^63 - 1. Two bigs (2^64 - 2) still fit, but three overflow.
    const uint64_t big = kMax / 2;
    // Three deletions at big overflow and stick at kMax.
    EXPECT_EQ(algorithms::levenshtein(sp(abc), sp(e), {1, big, 1}), kMax);
    EXPECT_EQ(algorithms::levenshtein(sp(e), sp(abc), {kMax, 1, 1}), kMax);
    // Both three replacements and six insertions or deletions at big overflow.
    EXPECT_EQ(algorithms::levenshtein(sp(abc), sp(xyz), {big, big, big}), kMax);
    EXPECT_EQ(algorithms::levenshtein(sp(abc), sp(xyz), {big, big, kMax}), kMax);
    // Three replacements at cost 1 avoid the kMax insertions and deletions entirely.
    EXPECT_EQ(algorithms::levenshtein(sp(abc), sp(xyz), {kMax, kMax, 1}), 3u);
    // A single deletion at big is the only path without a kMax step.
    EXPECT_EQ(algorithms::levenshtein(sp(abc), sp(ab), {kMax, big, kMax}), big);
    EXPECT_EQ(algorithms::levenshtein(sp(abc), sp(xyz), {big, big, 2}), 6u);
    for (const LevenshteinWeights& w : {LevenshteinWeights{big, 3, big}, LevenshteinWeights{kMax, kMax, kMax},
                                        LevenshteinWeights{big, big, 1}})
        for (auto* p : {&abc, &xyz, &ab, &e})
            for (auto* q : {&abc, &xyz, &ab, &e})
                EXPECT_EQ(algorithms::levenshtein(sp(*p), sp(*q), w),
                          ref::levenshtein(sp(*p), sp(*q), w.insert_cost, w.delete_cost, w.replace_cost));
    // The maximum saturates on lengths as well as on costs: 3 * big becomes kMax, while 3
    // replacements at cost 1 give 3.
    EXPECT_EQ(algorithms::levenshtein_maximum(kMax, 2, {}), kMax);
    EXPECT_EQ(algorithms::levenshtein_maximum(3, 3, {big, big, big}), kMax);
    EXPECT_EQ(algorithms::levenshtein_maximum(3, 3, {big, big, 1}), 3u);
}

// The band engines on their own, with every band width: exact when the
// distance fits the band, above the bound otherwise; masks with and without
// the padding words the sliding band prefers.
TYPED_TEST(Levenshtein, BandEnginesAgainstReference) {
    using T = TypeParam;
    ref::Gen<T> g(700 + sizeof(T));
    for (int round = 0; round < 120; ++round) {
        auto a = g.seq(65 + g.below(250), 4);
        auto b = round % 2 ? g.mutate(a, g.below(a.size() / 2), 4) : g.seq(a.size() + g.below(60), 4);
        // The band engines take the shorter sequence as the pattern, so diff is never negative.
        if (b.size() < a.size()) std::swap(a, b);
        const size_t m = a.size(), n = b.size(), diff = n - m;
        const uint64_t d = ref::levenshtein(sp(a), sp(b));
        // The second argument alternates masks with and without padding words, at a rate of two
        // rounds in three with them.
        algorithms::PatternMaskMulti pm(sp(a), round % 3 != 0);
        if (diff <= 63) {
            // e is capped so that k = 2e + diff stays at most 63. For diff = 10, e is at most 26
            // and k at most 62.
            const size_t e = g.below((63 - diff) / 2 + 1);
            const uint64_t k = 2 * e + diff;
            auto r = algorithms::detail::myers_small_band(pm, m, sp(b), e, k);
            EXPECT_EQ(r.dist, d <= k ? d : kExceeded) << round;
        }
        // The block band gets k of at least 64 and as much slack as k - diff allows, split evenly
        // as (k - diff) / 2.
        const uint64_t k = std::max<uint64_t>(64, diff + g.below(200));
        auto r = algorithms::detail::myers_block_band(pm, m, sp(b), (k - diff) / 2, k);
        EXPECT_EQ(r.dist, d <= k ? d : kExceeded) << round;
    }
}

// Tens of thousands of distinct wide values (sparse mask rows): k
// replacements by values found nowhere else cost exactly k.
TEST(LevenshteinSparseMasks, UniqueItems) {
    std::vector<uint64_t> a(20000);
    // The values 1000 + 7i are all distinct and never below 1000, so the 3 written into b matches
    // no element of a.
    for (size_t i = 0; i < a.size(); ++i) a[i] = 1000 + 7 * i;
    auto b = a;
    uint64_t k = 0;
    // Indices 150, 1650, ..., 19650 are replaced, which gives k = 14.
    for (size_t i = 150; i < b.size() - 150; i += 1500, ++k) b[i] = 3;
    EXPECT_EQ(algorithms::levenshtein(sp(a), sp(b)), k);
    EXPECT_EQ(algorithms::levenshtein(sp(b), sp(a), {}, k), k);
    EXPECT_EQ(algorithms::levenshtein(sp(b), sp(a), {}, k - 1), kExceeded);
    // Index 7000 is not one of the replaced positions, so erasing it costs exactly one more
    // deletion.
    b.erase(b.begin() + 7000);
    EXPECT_EQ(algorithms::levenshtein(sp(a), sp(b)), k + 1);
}

TEST(LevenshteinUniform, MatchesTheGeneralKernel) {
    ref::Gen<uint8_t> g(77);
    for (int round = 0; round < 100; ++round) {
        auto a = g.seq(g.below(300), 5);
        auto b = round % 2 ? g.mutate(a, g.below(20), 5) : g.seq(g.below(300), 5);
        EXPECT_EQ(algorithms::levenshtein_uniform(sp(a), sp(b)), ref::levenshtein(sp(a), sp(b)));
    }
    // Ten thousand equal items with one changed item must give 1. Two empty inputs must give 0.
    std::vector<uint8_t> x(10000, 'a'), y = x;
    y[5000] = 'b';
    EXPECT_EQ(algorithms::levenshtein_uniform(sp(x), sp(y)), 1u);
    std::vector<uint8_t> e;
    EXPECT_EQ(algorithms::levenshtein_uniform(sp(e), sp(e)), 0u);
}

}  // namespace
