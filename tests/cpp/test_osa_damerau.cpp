// The OSA and Damerau-Levenshtein kernels against their plain full-table
// programs: known values, every pair of short strings over a small
// alphabet, seeded random pairs around the word boundaries of the bit
// vectors, sparse pattern masks, and inputs with transpositions planted.
#include <gtest/gtest.h>

#include <string_view>

#include "algorithms/damerau_levenshtein.hpp"
#include "algorithms/osa.hpp"
#include "kernel_reference.hpp"

namespace {

using ref::seq;
using ref::sp;

template <class T>
void check_pair(const std::vector<T>& a, const std::vector<T>& b) {
    const uint64_t o = ref::osa(sp(a), sp(b));
    const uint64_t d = ref::damerau_levenshtein(sp(a), sp(b));
    EXPECT_EQ(algorithms::osa_distance(sp(a), sp(b)), o);
    EXPECT_EQ(algorithms::osa_distance(sp(b), sp(a)), o);
    EXPECT_EQ(algorithms::damerau_levenshtein_distance(sp(a), sp(b)), d);
    EXPECT_EQ(algorithms::damerau_levenshtein_distance(sp(b), sp(a)), d);
}

// Exchanges of random neighbouring pairs (and a few other edits).
template <class T>
std::vector<T> swap_some(ref::Gen<T>& g, std::vector<T> v, size_t swaps) {
    for (size_t s = 0; s < swaps && v.size() >= 2; ++s) {
        const size_t i = g.below(v.size() - 1);
        std::swap(v[i], v[i + 1]);
    }
    return v;
}

template <class T>
class OsaDamerau : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(OsaDamerau, Widths);

TYPED_TEST(OsaDamerau, KnownValues) {
    using T = TypeParam;
    struct Case {
        std::string_view a, b;
        uint64_t osa, dl;
    };
    const Case cases[] = {
        {"", "", 0, 0},
        {"", "abc", 3, 3},
        {"a", "", 1, 1},
        {"ca", "abc", 3, 2},
        {"ab", "bca", 3, 2},
        {"ab", "ba", 1, 1},
        {"abcdef", "abdcef", 1, 1},
        {"abcd", "badc", 2, 2},
        {"abcd", "acbd", 1, 1},
        {"abcdef", "ghijkl", 6, 6},
        {"kitten", "sitting", 3, 3},
        {"a cat", "an act", 2, 2},
        {"abc", "abc", 0, 0},
        {"abc", "ca", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        auto a = seq<T>(c.a), b = seq<T>(c.b);
        EXPECT_EQ(algorithms::osa_distance(sp(a), sp(b)), c.osa);
        EXPECT_EQ(algorithms::osa_distance(sp(b), sp(a)), c.osa);
        EXPECT_EQ(algorithms::damerau_levenshtein_distance(sp(a), sp(b)), c.dl);
        EXPECT_EQ(algorithms::damerau_levenshtein_distance(sp(b), sp(a)), c.dl);
    }
}

// Every pair of strings of length 0 to 5 over {a, b, c}: the stripped
// common ends and the exchange terms meet in every arrangement here.
TYPED_TEST(OsaDamerau, AllShortPairs) {
    using T = TypeParam;
    std::vector<std::vector<T>> all{{}};
    for (size_t len = 1, from = 0; len <= 5; ++len) {
        const size_t to = all.size();
        for (size_t i = from; i < to; ++i)
            for (T c : {T('a'), T('b'), T('c')}) {
                auto v = all[i];
                v.push_back(c);
                all.push_back(v);
            }
        from = to;
    }
    for (const auto& a : all)
        for (const auto& b : all) {
            const uint64_t o = ref::osa(sp(a), sp(b)), d = ref::damerau_levenshtein(sp(a), sp(b));
            ASSERT_EQ(algorithms::osa_distance(sp(a), sp(b)), o)
                << std::string(a.begin(), a.end()) << " / " << std::string(b.begin(), b.end());
            ASSERT_EQ(algorithms::damerau_levenshtein_distance(sp(a), sp(b)), d)
                << std::string(a.begin(), a.end()) << " / " << std::string(b.begin(), b.end());
        }
}

TYPED_TEST(OsaDamerau, RandomAroundWordBoundaries) {
    using T = TypeParam;
    ref::Gen<T> g(1234 + sizeof(T));
    for (size_t la : ref::kEdgeLengths) {
        for (int round = 0; round < 3; ++round) {
            const unsigned alphabet = 2 + static_cast<unsigned>(g.below(12));
            auto a = g.seq(la, alphabet);
            SCOPED_TRACE("len " + std::to_string(la) + " alphabet " + std::to_string(alphabet));
            // Near copies (mostly exchanges), and unrelated partners of
            // every edge length.
            check_pair(a, swap_some(g, a, 1 + g.below(6)));
            check_pair(a, g.mutate(swap_some(g, a, g.below(8)), g.below(6), alphabet));
            check_pair(a, g.seq(ref::kEdgeLengths[g.below(std::size(ref::kEdgeLengths))], alphabet));
        }
    }
}

// Inputs that fit one word take the bit vectors, where an exchange with
// elements in between enters only as an extra term in a few cells; plant
// such exchanges (x y against y ... x, both ways round), up to the full
// word.
TYPED_TEST(OsaDamerau, DistantExchangesWithinOneWord) {
    using T = TypeParam;
    ref::Gen<T> g(777 + sizeof(T));
    size_t below_osa = 0;
    for (int round = 0; round < 400; ++round) {
        const unsigned alphabet = 2 + static_cast<unsigned>(g.below(8));
        const size_t len = 2 + g.below(63);
        auto a = g.seq(len, alphabet);
        auto b = a;
        for (size_t p = 0, n = 1 + g.below(3); p < n && b.size() >= 2 && b.size() < 60; ++p) {
            const size_t i = g.below(b.size() - 1);
            const T x = b[i], y = b[i + 1];
            std::vector<T> mid = g.seq(1 + g.below(3), alphabet);
            b.erase(b.begin() + static_cast<ptrdiff_t>(i), b.begin() + static_cast<ptrdiff_t>(i) + 2);
            mid.insert(mid.begin(), y);
            mid.push_back(x);
            b.insert(b.begin() + static_cast<ptrdiff_t>(i), mid.begin(), mid.end());
        }
        if (b.size() > 64) b.resize(64);
        if (round % 2) b = g.mutate(b, g.below(3), alphabet);
        SCOPED_TRACE("round " + std::to_string(round));
        check_pair(a, b);
        below_osa += ref::damerau_levenshtein(sp(a), sp(b)) < ref::osa(sp(a), sp(b));
    }
    // The planted exchanges must really beat the OSA distance in places.
    EXPECT_GT(below_osa, 20u);
}

// The one-word bit-vector kernel on its own, on every pair it could be
// given (the callers above reach it only when no shortcut applies): the
// longer input as the pattern, up to the full word, both mask structures.
TYPED_TEST(OsaDamerau, OneWordKernelAlone) {
    using T = TypeParam;
    ref::Gen<T> g(4242 + sizeof(T));
    for (int round = 0; round < 600; ++round) {
        const unsigned alphabet = 1 + static_cast<unsigned>(g.below(8));
        auto p = g.seq(1 + g.below(64), alphabet);
        auto t = round % 3 ? g.mutate(swap_some(g, p, g.below(4)), g.below(4), alphabet) : g.seq(1 + g.below(64), alphabet);
        if (t.empty()) t.push_back(g.symbol(alphabet));
        if (t.size() > 64) t.resize(64);
        if (t.size() > p.size()) std::swap(p, t);
        const uint64_t want = ref::damerau_levenshtein(sp(p), sp(t));
        const uint64_t got = algorithms::with_pattern64(sp(p), [&](const auto& pm) {
            return algorithms::detail::damerau_word(pm, p.size(), sp(t));
        });
        ASSERT_EQ(got, want) << "round " << round;
        const algorithms::PatternMask64 full(sp(p));
        ASSERT_EQ(algorithms::detail::damerau_word(full, p.size(), sp(t)), want) << "round " << round;
    }
}

TYPED_TEST(OsaDamerau, LongPatterns) {
    using T = TypeParam;
    ref::Gen<T> g(99 + sizeof(T));
    for (size_t la : {300u, 513u}) {
        auto a = g.seq(la, 5);
        check_pair(a, swap_some(g, a, 40));
        check_pair(a, g.mutate(swap_some(g, a, 20), 30, 5));
        check_pair(a, g.seq(la / 2 + g.below(la), 26));
    }
}

// A long pattern of distinct wide values is kept in sparse mask rows: the
// previous element's row must survive the next lookup.
TEST(OsaDamerauWide, SparseMasks) {
    std::vector<uint64_t> a(20000);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 1000 + i;
    ASSERT_TRUE(algorithms::PatternMaskMulti(std::span<const uint64_t>(a)).sparse());
    // Disjoint exchanges of distinct values: each costs one, nothing less.
    std::vector<uint64_t> b = a;
    uint64_t swaps = 0;
    for (size_t i = 10; i + 1 < b.size(); i += 97, ++swaps) std::swap(b[i], b[i + 1]);
    EXPECT_EQ(algorithms::osa_distance(std::span<const uint64_t>(a), std::span<const uint64_t>(b)), swaps);
    b.insert(b.begin() + 3000, 7);
    EXPECT_EQ(algorithms::osa_distance(std::span<const uint64_t>(a), std::span<const uint64_t>(b)), swaps + 1);
}

TEST(OsaDamerauWidths, ValuesCompareExactly) {
    // Values that share their low bytes must not be confused.
    std::vector<uint64_t> a{0x100000061, 0x61, 0x200000062}, b{0x61, 0x100000061, 0x200000062};
    check_pair(a, b);
    std::vector<uint32_t> c{0x161, 0x61, 0x4E00}, d{0x61, 0x161, 0x4E00};
    check_pair(c, d);
    std::vector<uint8_t> e{0, 1, 0, 255}, f{1, 0, 255, 0};
    check_pair(e, f);
}

TEST(OsaDamerauLarge, LongCommonEndsCostNothing) {
    // Ten thousand equal elements around one exchange: the table covers
    // only the two middle elements.
    std::vector<uint8_t> a(20000, 'x'), b;
    a[10000] = 'p';
    a[10001] = 'q';
    b = a;
    std::swap(b[10000], b[10001]);
    EXPECT_EQ(algorithms::damerau_levenshtein_distance(std::span<const uint8_t>(a), std::span<const uint8_t>(b)), 1u);
    EXPECT_EQ(algorithms::osa_distance(std::span<const uint8_t>(a), std::span<const uint8_t>(b)), 1u);
}

}  // namespace
