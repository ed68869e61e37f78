// The LCS, Indel and LCS-sequence kernels against the plain dynamic program,
// for the three element widths, with and without cutoffs.
#include <gtest/gtest.h>

#include <string_view>

#include "algorithms/lcs.hpp"
#include "kernel_reference.hpp"

using algorithms::Cutoff;
using algorithms::kExceeded;

namespace {

using ref::seq;
using ref::sp;

// Gives the smallest LCS that keeps the Indel distance sum - 2L within the cutoff: sum - 2L <= k
// means L >= (sum - k) / 2, rounded up as (sum - k + 1) / 2. For example, sum 7 and k 2 give need
// 3, because L = 2 would leave a distance of 3.
uint64_t need_of(uint64_t sum, Cutoff k) {
    // With no cutoff, or a cutoff of at least the total length, every LCS passes. Returning 0 here
    // also keeps sum - k from wrapping below zero.
    if (!k || *k >= sum) return 0;
    return (sum - *k + 1) / 2;
}

// The cutoffs worth trying around a known distance d.
std::vector<Cutoff> cutoffs_around(uint64_t d, uint64_t extra) {
    // Covers no cutoff, zero, the distance itself (which passes), just above it, a random extra,
    // and the two largest representable cutoffs.
    std::vector<Cutoff> ks{std::nullopt, 0, d, d + 1, d + 2, extra, kExceeded - 1, kExceeded};
    // These guards keep d - 1 and d - 2 from wrapping when d is 0 or 1.
    if (d > 0) ks.push_back(d - 1);
    if (d > 1) ks.push_back(d - 2);
    ks.push_back(d / 2);
    return ks;
}

// Checks all three kernels against one reference LCS for every cutoff. lcs_length falls to 0 below
// need, and indel_distance reports kExceeded above the cutoff. lcs_seq_similarity applies the
// cutoff only to the middles and always counts the prefix and suffix.
template <class T>
void check_pair(const std::vector<T>& a, const std::vector<T>& b, uint64_t extra_cutoff) {
    const uint64_t L = ref::lcs(sp(a), sp(b));
    // For example, "ab" and "ba" give L = 1 and d = 2.
    const uint64_t d = a.size() + b.size() - 2 * L;
    // The middles after the common prefix and suffix, for lcs_seq_similarity.
    size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    // The suffix scan is bounded by what the prefix left, so the two never overlap. For example,
    // "aa" against "aaa" gives p = 2 and q = 0.
    size_t q = 0;
    while (q < a.size() - p && q < b.size() - p && a[a.size() - 1 - q] == b[b.size() - 1 - q]) ++q;
    std::span<const T> ma(a.data() + p, a.size() - p - q), mb(b.data() + p, b.size() - p - q);
    // A common prefix and suffix always belong to some LCS, so the middles' LCS is the rest.
    const uint64_t Lmid = L - p - q;

    for (Cutoff k : cutoffs_around(d, extra_cutoff)) {
        SCOPED_TRACE(k ? std::to_string(*k) : std::string("none"));
        // lcs_length and indel_distance see the cutoff against the full lengths.
        const uint64_t need = need_of(a.size() + b.size(), k);
        EXPECT_EQ(algorithms::lcs_length(sp(a), sp(b), k), L >= need ? L : 0);
        EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b), k), k && d > *k ? kExceeded : d);
        // The similarity's threshold is worked out from the middles' lengths alone.
        const uint64_t need_mid = need_of(ma.size() + mb.size(), k);
        EXPECT_EQ(algorithms::lcs_seq_similarity(sp(a), sp(b), k), p + q + (Lmid >= need_mid ? Lmid : 0));
    }
}

// An empty fixture, so that each typed test runs once per element width.
template <class T>
class LcsIndel : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(LcsIndel, Widths);

TYPED_TEST(LcsIndel, KnownValues) {
    using T = TypeParam;
    struct Case {
        std::string_view a, b;
        Cutoff k;
        uint64_t indel;
    };
    // Each row gives the expected Indel distance for its cutoff. For example, "abc" against "cba"
    // has LCS 1 and distance 4, which passes k = 4 and exceeds k = 3.
    const Case cases[] = {
        {"", "", std::nullopt, 0},    {"", "", 0, 0},        {"abc", "", std::nullopt, 3},
        {"abc", "", 2, kExceeded},    {"abc", "", 3, 3},     {"ab", "ba", std::nullopt, 2},
        {"ab", "ba", 2, 2},           {"abc", "cba", 4, 4},  {"abc", "cba", 3, kExceeded},
        {"aab", "abb", 1, kExceeded}, {"aab", "abb", 2, 2},  {"abc", "abd", std::nullopt, 2},
        {"abc", "xyz", 3, kExceeded}, {"abc", "xyz", 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        auto a = seq<T>(c.a), b = seq<T>(c.b);
        EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b), c.k), c.indel);
    }
    // Here p = q = 1 and the middles "ab" and "ba" have LCS 1, so the full LCS is 3.
    auto x = seq<T>("xaby"), y = seq<T>("xbay");
    EXPECT_EQ(algorithms::lcs_seq_similarity(sp(x), sp(y)), 3u);
    // With k = 0 the middles need (4 + 1) / 2 = 2, more than their 1, so only the prefix and
    // suffix count.
    EXPECT_EQ(algorithms::lcs_seq_similarity(sp(x), sp(y), 0), 2u);
    auto e = seq<T>("");
    // An empty input gives 0, both without a cutoff and with cutoff 0.
    EXPECT_EQ(algorithms::lcs_length(sp(e), sp(x)), 0u);
    EXPECT_EQ(algorithms::lcs_length(sp(x), sp(e), 0), 0u);
}

// The common prefix and suffix scans compare several elements per load:
// every length around the load sizes, every position of the first mismatch.
TYPED_TEST(LcsIndel, AffixScan) {
    using T = TypeParam;
    // Covers every length up to 40, paired with an equal length, one longer, five longer and an
    // empty one.
    for (size_t la = 0; la <= 40; ++la) {
        for (size_t lb : {la, la + 1, la + 5, size_t{0}}) {
            std::vector<T> a(la), b(lb);
            // For wide types the values carry a set bit above the low byte. Seven letters cycle
            // through the low byte.
            for (size_t i = 0; i < la; ++i) a[i] = T(0x100 * (sizeof(T) > 1) + 'a' + i % 7);
            // b copies a and pads any extra length with 'z', so the suffix scan also meets unequal
            // tails.
            for (size_t i = 0; i < lb; ++i) b[i] = i < la ? a[i] : T('z');
            // at equal to the shorter length inserts no mismatch, leaving the whole shorter input
            // as a common prefix.
            for (size_t at = 0; at <= std::min(la, lb); ++at) {
                auto x = a, y = b;
                if (at < std::min(la, lb)) y[at] = T(y[at] + 1);  // only the low byte differs
                // Each result is checked against the plain element-by-element prefix and suffix
                // scans below.
                auto r = algorithms::strip_affix(sp(x), sp(y));
                size_t p = 0;
                while (p < x.size() && p < y.size() && x[p] == y[p]) ++p;
                size_t q = 0;
                while (q < x.size() - p && q < y.size() - p && x[x.size() - 1 - q] == y[y.size() - 1 - q]) ++q;
                ASSERT_EQ(r.prefix, p) << la << " " << lb << " " << at;
                ASSERT_EQ(r.suffix, q) << la << " " << lb << " " << at;
                ASSERT_EQ(r.s1.size(), x.size() - p - q);
                ASSERT_EQ(r.s2.size(), y.size() - p - q);
            }
        }
    }
}

// This test is skipped for one-byte elements, which cannot hold the value 0x263A.
TYPED_TEST(LcsIndel, WideValuesSkipTheHistogram) {
    if constexpr (sizeof(TypeParam) > 1) {
        using T = TypeParam;
        // Long middles (where the histogram is tried), a value above 255 in
        // one input only.
        std::vector<T> a(200, 'a'), b(200, 'a');
        // The inputs differ at one position each, so the LCS is 198 and the distance is 2.
        a[190] = 0x263A;
        b[10] = 'b';
        EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b)), 2u);
        EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b), 2), 2u);
        // A cutoff of 1 is just below the distance.
        EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b), 1), kExceeded);
        // Now both inputs hold a value above 255.
        b[10] = 0x263B;
        EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b), 2), 2u);
    }
}

TYPED_TEST(LcsIndel, PatternWordBoundaries) {
    using T = TypeParam;
    ref::Gen<T> g(7);
    // 64 elements: the single word with every bit in use; 65: two words.
    for (size_t len : {63, 64, 65, 127, 128, 129}) {
        // The alphabet has four values. A sequence's LCS with itself is its whole length.
        auto a = g.seq(len, 4);
        EXPECT_EQ(algorithms::lcs_length(sp(a), sp(a)), len);
        // The second input is three longer, so the pattern and text lengths differ.
        auto b = g.seq(len + 3, 4);
        EXPECT_EQ(algorithms::lcs_length(sp(a), sp(b)), ref::lcs(sp(a), sp(b)));
    }
}

TYPED_TEST(LcsIndel, RandomAgainstReference) {
    using T = TypeParam;
    // The seed differs by width, so each width sees its own sequences.
    ref::Gen<T> g(1000 + sizeof(T));
    for (size_t la : ref::kEdgeLengths) {
        for (size_t lb : ref::kEdgeLengths) {
            for (unsigned alphabet : {2u, 5u, 26u}) {
                SCOPED_TRACE(std::to_string(la) + "x" + std::to_string(lb) + " alphabet " + std::to_string(alphabet));
                auto a = g.seq(la, alphabet);
                auto b = g.seq(lb, alphabet);
                // The extra cutoff is drawn from 0 to the total length.
                check_pair(a, b, g.below(la + lb + 1));
            }
        }
    }
}

TYPED_TEST(LcsIndel, RandomNearCopies) {
    using T = TypeParam;
    ref::Gen<T> g(2000 + sizeof(T));
    for (int round = 0; round < 60; ++round) {
        // Lengths run from 1 to 400, and an alphabet of 1 makes every element equal.
        size_t len = 1 + g.below(400);
        auto a = g.seq(len, 1 + unsigned(g.below(30)));
        // Up to len / 4 + 1 edits are made, drawing values from 30.
        auto b = g.mutate(a, g.below(len / 4 + 2), 30);
        SCOPED_TRACE(round);
        // Both argument orders are checked.
        check_pair(a, b, g.below(len));
        check_pair(b, a, g.below(len));
    }
}

// Long inputs: the LCS runs in a band that is widened until the result is
// exact, or in the band of a cutoff.
TYPED_TEST(LcsIndel, LongInputsInABand) {
    using T = TypeParam;
    ref::Gen<T> g(3000 + sizeof(T));
    for (int round = 0; round < 12; ++round) {
        // Lengths run from 500 to 1699.
        size_t len = 500 + g.below(1200);
        unsigned alphabet = 3 + unsigned(g.below(25));
        auto a = g.seq(len, alphabet);
        // The rounds cycle through three edit counts: under 20, up to a fifth of the length, and
        // the full length.
        size_t edits = round % 3 == 0 ? g.below(20) : round % 3 == 1 ? g.below(len / 5) : len;
        // Every fourth round the second input is an unrelated sequence up to 99 longer instead of
        // a mutation.
        auto b = round % 4 == 3 ? g.seq(len + g.below(100), alphabet) : g.mutate(a, edits, alphabet);
        SCOPED_TRACE("round " + std::to_string(round));
        check_pair(a, b, g.below(len));
    }
}

// The sliding one-word band on its own, every band width, masks with and
// without padding: the LCS when the Indel distance fits the band (it then is
// at least need), else 0.
TYPED_TEST(LcsIndel, SlidingBandAgainstReference) {
    using T = TypeParam;
    ref::Gen<T> g(4000 + sizeof(T));
    for (int round = 0; round < 300; ++round) {
        auto a = g.seq(1 + g.below(300), 1 + unsigned(g.below(6)));
        auto b = round % 2 ? g.mutate(a, g.below(a.size() / 3 + 1), 4) : g.seq(a.size() + g.below(40), 4);
        // a must be the shorter input, so that diff = n - m cannot wrap.
        if (b.size() < a.size()) std::swap(a, b);
        const size_t m = a.size(), n = b.size(), diff = n - m;
        // Empty patterns and length differences over 63 are skipped.
        if (m == 0 || diff > 63) continue;
        // e is drawn so that 2e + diff stays at most 63.
        const size_t e = g.below((63 - diff) / 2 + 1);
        // need is the LCS that a distance of 2e + diff implies. For example, m = 10, n = 12 and e
        // = 1 give a bound of 4 and need (22 - 4 + 1) / 2 = 9.
        const uint64_t need = (m + n - (2 * e + diff) + 1) / 2;
        // The flag is true in two rounds out of three.
        algorithms::PatternMaskMulti pm(sp(a), round % 3 != 0);
        const uint64_t L = ref::lcs(sp(a), sp(b));
        EXPECT_EQ(algorithms::detail::lcs_small_band(pm, m, sp(b), e, need).lcs, L >= need ? L : 0) << round;
    }
}

// Tens of thousands of distinct wide values: the masks keep sparse rows.
// Known answers: deleting elements of a sequence of unique values leaves an
// LCS of everything kept.
TEST(LcsSparseMasks, UniqueItems) {
    // The 20000 values are all distinct, so the LCS of a subsequence is its whole length.
    std::vector<uint64_t> a(20000);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 1000 + 7 * i;
    std::vector<uint64_t> b;
    for (size_t i = 0; i < a.size(); ++i)
        if (i % 997 != 5) b.push_back(a[i]);
    const uint64_t removed = a.size() - b.size();
    EXPECT_EQ(algorithms::lcs_length(sp(a), sp(b)), b.size());
    EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b)), removed);
    // One below the true distance must report kExceeded.
    EXPECT_EQ(algorithms::indel_distance(sp(a), sp(b), removed - 1), kExceeded);
    b.insert(b.begin() + 100, 5);  // a value the pattern lacks
    // The inserted 5 is below every value of a, which start at 1000, so it cannot match and the
    // similarity is everything else.
    EXPECT_EQ(algorithms::lcs_seq_similarity(sp(b), sp(a)), b.size() - 1);
}

TEST(LcsFromPm64, KnownValues) {
    auto pm_of = [](std::string_view s) {
        auto v = seq<uint8_t>(s);
        return algorithms::PatternMask64(sp(v));
    };
    auto text = [](std::string_view s) { return seq<uint8_t>(s); };
    auto abc = pm_of("abc");
    // "abc" is a subsequence of "xaxbxc", so all 3 match.
    EXPECT_EQ(algorithms::lcs_from_pm64(abc, 3, sp(text("xaxbxc"))), 3u);
    EXPECT_EQ(algorithms::lcs_from_pm64(abc, 3, sp(text("cba"))), 1u);
    EXPECT_EQ(algorithms::lcs_from_pm64(abc, 3, sp(text(""))), 0u);
    // A pattern length of 0 gives 0 even against a matching text.
    EXPECT_EQ(algorithms::lcs_from_pm64(abc, 0, sp(text("abc"))), 0u);
    auto abcd = pm_of("abcd");
    // Here the sum is 8 and L = 1. Cutoff 2 needs (8 - 2 + 1) / 2 = 3, so the result is 0. Cutoff
    // 8 needs 0, so the result is 1.
    EXPECT_EQ(algorithms::lcs_from_pm64(abcd, 4, sp(text("dcba")), 2), 0u);
    EXPECT_EQ(algorithms::lcs_from_pm64(abcd, 4, sp(text("dcba")), 8), 1u);
    // Cutoff 6 needs 1, which L meets. Cutoff 5 needs 2, which it does not.
    EXPECT_EQ(algorithms::lcs_from_pm64(abcd, 4, sp(text("dcba")), 6), 1u);
    EXPECT_EQ(algorithms::lcs_from_pm64(abcd, 4, sp(text("dcba")), 5), 0u);
    std::string s64(64, 'x');
    // 64 distinct characters starting at '!' fill every bit of one word.
    for (size_t i = 0; i < 64; ++i) s64[i] = char('!' + i);
    EXPECT_EQ(algorithms::lcs_from_pm64(pm_of(s64), 64, sp(text(s64))), 64u);
}

TEST(LcsFromPm64, RandomAgainstReference) {
    ref::Gen<uint8_t> g(99);
    for (int round = 0; round < 400; ++round) {
        // Patterns of 1 to 64 elements fit PatternMask64. Texts may be empty.
        size_t n = 1 + g.below(64);
        auto p = g.seq(n, 1 + unsigned(g.below(8)));
        auto t = g.seq(g.below(150), 1 + unsigned(g.below(8)));
        algorithms::PatternMask64 pm(sp(p));
        const uint64_t L = ref::lcs(sp(p), sp(t));
        const uint64_t d = n + t.size() - 2 * L;
        for (Cutoff k : cutoffs_around(d, g.below(n + t.size() + 1))) {
            uint64_t need = need_of(n + t.size(), k);
            EXPECT_EQ(algorithms::lcs_from_pm64(pm, n, sp(t), k), L >= need ? L : 0);
        }
    }
}

}  // namespace
