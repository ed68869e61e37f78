// Pattern masks, the short-needle partial ratio and the best-first order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "algorithms/partial_ratio.hpp"
#include "algorithms/pattern_mask.hpp"
#include "algorithms/score_order.hpp"
#include "kernel_reference.hpp"

using algorithms::PatternMask64;
using algorithms::PatternMaskMulti;
using algorithms::ScoredIndex;

namespace {

using ref::seq;
using ref::sp;

// The reference mask: bit k is set when p[from + k] equals v, for at most 64 positions starting at
// from. Positions past the end of p add nothing, so a partial last block has zeros in its high
// bits; for p = a b a and v = a it gives 0b101.
template <class T>
uint64_t naive_mask(const std::vector<T>& p, T v, size_t from = 0) {
    uint64_t m = 0;
    for (size_t i = from; i < p.size() && i < from + 64; ++i)
        if (p[i] == v) m |= uint64_t{1} << (i - from);
    return m;
}

template <class T>
class Masks : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(Masks, Widths);

TYPED_TEST(Masks, SingleWordMatchesNaive) {
    using T = TypeParam;
    ref::Gen<T> g(11);
    // Lengths on both sides of 16, up to the full word of 64.
    for (size_t len : {1, 5, 16, 17, 63, 64}) {
        auto p = g.seq(len, 20);
        PatternMask64 pm(sp(p));
        // Random lookups, followed by a lookup of every value the pattern holds.
        for (unsigned s = 0; s < 40; ++s) {
            T v = g.symbol(40);
            EXPECT_EQ(pm.get(v), naive_mask(p, v));
        }
        for (T v : p) EXPECT_EQ(pm.get(v), naive_mask(p, v));
        // The structures of short patterns agree below the pattern length.
        algorithms::with_pattern64(sp(p), [&](const auto& m) {
            // The structure that with_pattern64 picks may set bits at or above len, so its masks
            // are compared only under low_bits(len). The lambda returns 0 only so that the
            // callback has a result to hand back.
            for (T v : p) EXPECT_EQ(m.get(v) & algorithms::detail::low_bits(len), naive_mask(p, v));
            return 0;
        });
    }
    // A default-built mask holds no pattern and gives 0 for any value.
    EXPECT_EQ(PatternMask64().get(T('a')), 0u);
}

TYPED_TEST(Masks, WideValuesInTheMap) {
    using T = TypeParam;
    if constexpr (sizeof(T) > 1) {
        std::vector<T> p;
        // Odd positions take the wide values 1001, 1003, ..., 1063, and even ones cycle from 'a'
        // to 'g', so one pattern mixes both kinds.
        for (size_t i = 0; i < 64; ++i) p.push_back(T(i % 2 ? 1000 + i : 'a' + i % 7));
        PatternMask64 pm(sp(p));
        EXPECT_TRUE(pm.has_wide_values());
        for (T v : p) EXPECT_EQ(pm.get(v), naive_mask(p, v));
        // Both values are absent: 999 is just below the smallest stored wide value, and 256 is the
        // smallest value that is not a byte.
        EXPECT_EQ(pm.get(T(999)), 0u);
        EXPECT_EQ(pm.get(T(256)), 0u);
        // Patterns of wide values alone, of every map size: values below
        // 256 have no bits (their table is never cleared).
        for (size_t len : {1, 4, 5, 8, 9, 16, 17, 32, 33, 64}) {
            std::vector<T> w;
            // Offsets repeat modulo len / 2 + 1, so values recur. For example, len 4 gives (i * 7)
            // % 3 = 0, 1, 2, 0.
            for (size_t i = 0; i < len; ++i) w.push_back(T(0x4E00 + (i * 7) % (len / 2 + 1)));
            PatternMask64 wm(sp(w));
            for (T v : w) EXPECT_EQ(wm.get(v), naive_mask(w, v)) << len;
            // 0x4E00 + 999 is never produced, because offsets stay below len / 2 + 1, which is at
            // most 33.
            for (T v : {T(0), T('a'), T(255), T(256), T(0x4E00 + 999)}) EXPECT_EQ(wm.get(v), 0u) << len;
        }
        // 64 copies of one narrow value: its mask is all ones and no wide value is recorded.
        std::vector<T> narrow(64, T('z'));
        PatternMask64 all(sp(narrow));
        EXPECT_FALSE(all.has_wide_values());
        EXPECT_EQ(all.get(T('z')), ~uint64_t{0});
        EXPECT_EQ(all.get(T(0x1F600)), 0u);
    }
}

// blocks() must be the rounded-up word count. 65 and 129 leave a last block of one position, 128
// fills two words exactly, and 300 gives 5.
TYPED_TEST(Masks, MultiWordMatchesNaive) {
    using T = TypeParam;
    ref::Gen<T> g(12);
    for (size_t len : {65, 128, 129, 300}) {
        auto p = g.seq(len, 12);
        // window() must agree whether or not windows were requested; extract_unchecked is tried
        // only when they were.
        for (bool windows : {false, true}) {
            PatternMaskMulti pm(sp(p), windows);
            ASSERT_EQ(pm.blocks(), (len + 63) / 64);
            for (unsigned s = 0; s < 30; ++s) {
                T v = g.symbol(24);
                const uint64_t* row = pm.get(v);
                for (size_t b = 0; b < pm.blocks(); ++b) EXPECT_EQ(row[b], naive_mask(p, v, 64 * b));
                // Window starts run from before the pattern (-70, -64, -63) to past its end (len +
                // 3). Bit i of the expected value compares p[pos + i], and positions outside the
                // pattern count as no match.
                for (ptrdiff_t pos : std::initializer_list<ptrdiff_t>{-70, -64, -63, -5, 0, 1, 63, 64, 100, ptrdiff_t(len) - 1, ptrdiff_t(len) + 3}) {
                    uint64_t expect = 0;
                    for (ptrdiff_t i = 0; i < 64; ++i)
                        if (pos + i >= 0 && size_t(pos + i) < len && p[size_t(pos + i)] == v) expect |= uint64_t{1} << i;
                    EXPECT_EQ(pm.window(v, pos), expect) << pos;
                    // extract_unchecked reads the row with no bounds handling, so it is used only
                    // for starts from kMinWindow up to just below the end of the last block.
                    if (windows && pos >= PatternMaskMulti::kMinWindow && pos < 64 * ptrdiff_t(pm.blocks())) {
                        EXPECT_EQ(PatternMaskMulti::extract_unchecked(pm.get(v), pos), expect) << pos;
                    }
                }
            }
        }
    }
}

// Tens of thousands of distinct wide values take the sparse rows.
TEST(MasksSparse, ManyDistinctWideValues) {
    std::vector<uint64_t> p(40000);
    // 1000 + 7k with k below 30000 repeats after 30000 positions. The 40000 positions therefore
    // hold 30000 distinct wide values, and some rows have bits in two blocks.
    for (size_t i = 0; i < p.size(); ++i) p[i] = 1000 + (i % 30000) * 7;
    PatternMaskMulti pm(sp(p));
    ref::Gen<uint64_t> g(3);
    for (int s = 0; s < 50; ++s) {
        size_t at = g.below(p.size());
        uint64_t v = p[at];
        const uint64_t* row = pm.get(v);
        for (size_t b = 0; b < pm.blocks(); ++b) ASSERT_EQ(row[b], naive_mask(p, v, 64 * b));
    }
    // 999 is below every stored value, so its row must be zero in every block.
    const uint64_t* none = pm.get(uint64_t{999});
    for (size_t b = 0; b < pm.blocks(); ++b) ASSERT_EQ(none[b], 0u);
}

TEST(PartialRatio, KnownValues) {
    auto pr = [](std::string_view n, std::string_view h) {
        auto a = seq<uint8_t>(n), b = seq<uint8_t>(h);
        return algorithms::partial_ratio_ascii_fast(sp(a), sp(b));
    };
    EXPECT_EQ(pr("abc", "xxabcxx"), 100.0);
    // The comparisons are exact equality: the fast routine must produce the same double as two
    // thirds of 100.
    EXPECT_EQ(pr("ab", "bxx"), 66.66666666666667);
    EXPECT_EQ(pr("ab", "xxa"), 66.66666666666667);
    EXPECT_EQ(pr("", ""), 100.0);
    EXPECT_EQ(pr("", "abc"), 0.0);
    // A needle longer than the haystack scores 0.
    EXPECT_EQ(pr("abcd", "abc"), 0.0);
    // The expectation is written as the same formula so that the doubles match exactly.
    EXPECT_EQ(pr("abcd", "xbcx"), (1.0 - 3.0 / 7.0) * 100.0);
    // A 64-element needle of distinct characters fills the whole word. Once one haystack element
    // inside the match (h[20], needle position 18) is changed, the fast result must equal the
    // reference window search.
    std::string n64(64, 'q');
    for (size_t i = 0; i < 64; ++i) n64[i] = char('0' + i);
    std::string h = "zz" + n64 + "zz";
    EXPECT_EQ(pr(n64, h), 100.0);
    h[20] = '~';
    EXPECT_EQ(pr(n64, h), ref::partial_ratio(sp(seq<uint8_t>(n64)), sp(seq<uint8_t>(h))));
}

TEST(PartialRatio, RandomAgainstWindowSearch) {
    ref::Gen<uint8_t> g(21);
    for (int round = 0; round < 600; ++round) {
        // Needles of length 0 to 64. A third of the haystacks are mutated needles; the comparison
        // is made only when the haystack is at least as long as the needle.
        size_t n = g.below(65);
        unsigned alphabet = 2 + unsigned(g.below(12));
        auto needle = g.seq(n, alphabet);
        auto hay = round % 3 == 0 ? g.mutate(needle, g.below(6), alphabet) : g.seq(n + g.below(120), alphabet);
        if (hay.size() < n) continue;
        EXPECT_EQ(algorithms::partial_ratio_ascii_fast(sp(needle), sp(hay)), ref::partial_ratio(sp(needle), sp(hay)))
            << round;
    }
}

// Each entry's index is its position in the list, so {1, 3, 2} becomes (0,1), (1,3), (2,2).
std::vector<ScoredIndex> scored(std::initializer_list<double> scores) {
    std::vector<ScoredIndex> v;
    uint64_t i = 0;
    for (double s : scores) v.push_back({i++, s});
    return v;
}

TEST(ScoreOrder, Basics) {
    auto v = scored({1, 3, 2});
    algorithms::sort_by_score_desc(v);
    EXPECT_EQ(v, (std::vector<ScoredIndex>{{1, 3}, {2, 2}, {0, 1}}));

    std::vector<ScoredIndex> empty;
    algorithms::sort_by_score_desc(empty);
    auto one = scored({5});
    algorithms::sort_by_score_desc(one);
    EXPECT_EQ(one, scored({5}));

    // Infinities sort to the ends like any other value.
    const double inf = std::numeric_limits<double>::infinity();
    auto infs = scored({1, -inf, inf, 0});
    algorithms::sort_by_score_desc(infs);
    EXPECT_EQ(infs, (std::vector<ScoredIndex>{{2, inf}, {0, 1}, {3, 0}, {1, -inf}}));
}

// With 20 entries or fewer, equal scores keep their input order: an already sorted list comes back
// unchanged, and interleaved 1s and 2s keep ascending indices within each score.
TEST(ScoreOrder, TiesUpToTwentyKeepTheirOrder) {
    std::vector<ScoredIndex> v;
    for (uint64_t i = 0; i < 20; ++i) v.push_back({i, 50});
    auto before = v;
    algorithms::sort_by_score_desc(v);
    EXPECT_EQ(v, before);

    auto sorted = scored({9, 9, 7, 7, 7, 3, 1, 1});
    auto copy = sorted;
    algorithms::sort_by_score_desc(sorted);
    EXPECT_EQ(sorted, copy);

    auto mixed = scored({1, 2, 1, 2, 1, 2});
    algorithms::sort_by_score_desc(mixed);
    EXPECT_EQ(mixed, (std::vector<ScoredIndex>{{1, 2}, {3, 2}, {5, 2}, {0, 1}, {2, 1}, {4, 1}}));
}

// Sorts copies of both lists by index and compares them pairwise, which proves out holds exactly
// the entries of in. A NaN score is accepted only against NaN, since NaN == NaN is false.
void expect_permutation(std::vector<ScoredIndex> in, std::vector<ScoredIndex> out) {
    ASSERT_EQ(in.size(), out.size());
    auto key = [](const ScoredIndex& a, const ScoredIndex& b) { return a.index < b.index; };
    std::sort(out.begin(), out.end(), key);
    std::sort(in.begin(), in.end(), key);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].index, in[i].index);
        EXPECT_TRUE(out[i].score == in[i].score || (std::isnan(out[i].score) && std::isnan(in[i].score)));
    }
}

// Checks order only; it is called only without NaN, because any comparison with NaN is false.
void expect_non_increasing(const std::vector<ScoredIndex>& out) {
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i].score, out[i - 1].score) << i;
}

TEST(ScoreOrder, LongListsAndNaN) {
    ref::Gen<uint8_t> g(5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sizes 20, 21 and 22 cross the limit up to which ties keep their order. nan_share is the
    // percent chance that a score is NaN, from none up to all.
    for (size_t n : {2, 19, 20, 21, 22, 100, 1000}) {
        for (int nan_share : {0, 10, 50, 100}) {
            std::vector<ScoredIndex> v;
            for (uint64_t i = 0; i < n; ++i)
                v.push_back({i, int(g.below(100)) < nan_share ? nan : double(g.below(30))});
            auto out = v;
            algorithms::sort_by_score_desc(out);
            // With NaN scores only a permutation is promised, and no failure.
            expect_permutation(v, out);
            if (nan_share == 0) expect_non_increasing(out);
        }
    }
    // 21 equal scores, one past that limit, are only required to come back as a permutation.
    std::vector<ScoredIndex> ties;
    for (uint64_t i = 0; i < 21; ++i) ties.push_back({i, 50});
    auto out = ties;
    algorithms::sort_by_score_desc(out);
    expect_permutation(ties, out);
}

}  // namespace
