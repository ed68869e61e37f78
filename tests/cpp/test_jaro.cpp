// The Jaro and Jaro-Winkler kernels against the plain flag-array scan, for
// the three element widths, across the lengths where the kernel changes its
// mask layout (16, 64) and exhaustively over short inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "algorithms/jaro.hpp"
#include "kernel_reference.hpp"

namespace {

using ref::seq;
using ref::sp;

// Adds the Winkler bonus only when Jaro is at least 0.7, counts up to four common leading
// elements, and caps the result at 1. For example, MARTHA against MARHTA gives 0.9444 + 0.0556 * 3
// * 0.1 = 0.9611.
template <class T>
double plain_jaro_winkler(std::span<const T> a, std::span<const T> b, double pw) {
    const double j = ref::plain_jaro(a, b);
    if (j < 0.7) return j;
    size_t p = 0;
    while (p < std::min({a.size(), b.size(), size_t{4}}) && a[p] == b[p]) ++p;
    const double r = j + (1.0 - j) * (static_cast<double>(p) * pw);
    return r < 1.0 ? r : 1.0;
}

template <class T>
void expect_same(const std::vector<T>& a, const std::vector<T>& b) {
    // Bit-for-bit: both sides evaluate the same formula in the same order.
    ASSERT_EQ(algorithms::jaro(sp(a), sp(b)), ref::plain_jaro(sp(a), sp(b))) << a.size() << " x " << b.size();
    // The same weight of 0.1 is used on both sides, so the results must be equal bit for bit.
    ASSERT_EQ(algorithms::jaro_winkler(sp(a), sp(b), 0.1), plain_jaro_winkler(sp(a), sp(b), 0.1));
}

template <class T>
class Jaro : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(Jaro, Widths);

TYPED_TEST(Jaro, KnownValues) {
    using T = TypeParam;
    struct Row {
        std::string_view a, b;
        double jaro, jw;
    };
    // Each row lists the expected Jaro and Jaro-Winkler scores. A row below 0.7, such as abcxyz
    // against abcqrs, keeps its Jaro score.
    const Row rows[] = {
        {"MARTHA", "MARHTA", 0.9444444444444445, 0.9611111111111111},
        {"DWAYNE", "DUANE", 0.8222222222222223, 0.8400000000000001},
        {"DIXON", "DICKSONX", 0.7666666666666666, 0.8133333333333332},
        {"abcdefgh", "abcdefgx", 0.9166666666666666, 0.95},
        {"ab", "ba", 0.0, 0.0},
        {"", "", 1.0, 1.0},
        {"", "a", 0.0, 0.0},
        {"a", "", 0.0, 0.0},
        {"abcxyz", "abcqrs", 0.6666666666666666, 0.6666666666666666},
    };
    for (const Row& r : rows) {
        const auto a = seq<T>(r.a), b = seq<T>(r.b);
        EXPECT_EQ(algorithms::jaro(sp(a), sp(b)), r.jaro) << r.a << " / " << r.b;
        EXPECT_EQ(algorithms::jaro_winkler(sp(a), sp(b), 0.1), r.jw) << r.a << " / " << r.b;
    }
    const auto a = seq<T>("abc"), b = seq<T>("abd");
    // Jaro is 7/9 with a common prefix of 2, so 7/9 + (2/9) * (2 * -1) gives about 1/3. A negative
    // weight lowers the score.
    EXPECT_EQ(algorithms::jaro_winkler(sp(a), sp(b), -1.0), 0.33333333333333304);
    // A NaN weight that enters the bonus gives NaN, not the cap; with no
    // common prefix it adds nothing, like an infinite one.
    EXPECT_TRUE(std::isnan(algorithms::jaro_winkler(sp(a), sp(b), std::nan(""))));
    const auto c = seq<T>("xARTHA"), d = seq<T>("MARTHA");
    const double j = algorithms::jaro(sp(c), sp(d));
    ASSERT_GE(j, 0.7);
    const double inf = std::numeric_limits<double>::infinity();
    // The first elements differ, so the prefix is 0 and none of these weights changes the Jaro
    // score.
    for (const double w : {std::nan(""), inf, -inf}) EXPECT_EQ(algorithms::jaro_winkler(sp(c), sp(d), w), j);
    // Identical inputs score 1.0 even with an infinite weight.
    EXPECT_EQ(algorithms::jaro_winkler(sp(d), sp(d), inf), 1.0);
}

TYPED_TEST(Jaro, ExhaustiveShortInputs) {
    using T = TypeParam;
    // Every pair over a three-letter alphabet up to length 5.
    std::vector<std::vector<T>> all{{}};
    // Each pass extends every sequence of the previous length, held in begin to end, by each of
    // three values. This gives 1 + 3 + 9 + 27 + 81 + 243 = 364 sequences.
    for (size_t begin = 0, len = 1; len <= 5; ++len) {
        const size_t end = all.size();
        for (size_t i = begin; i < end; ++i)
            for (unsigned c = 0; c < 3; ++c) {
                auto v = all[i];
                // For wide types the values need more than 16 bits.
                v.push_back(static_cast<T>(sizeof(T) == 1 ? 'a' + c : 0x10000 + c));
                all.push_back(v);
            }
        begin = end;
    }
    for (const auto& a : all)
        for (const auto& b : all) expect_same(a, b);
}

TYPED_TEST(Jaro, RandomAcrossLayouts) {
    using T = TypeParam;
    // The seed differs by width.
    ref::Gen<T> g(sizeof(T) * 7919);
    for (size_t la : ref::kEdgeLengths)
        for (size_t lb : ref::kEdgeLengths)
            for (unsigned alphabet : {2u, 5u, 40u}) {
                const auto a = g.seq(la, alphabet);
                expect_same(a, g.seq(lb, alphabet));
                // When the lengths are equal, a near copy with fewer than six mutations is also
                // checked.
                if (la == lb) expect_same(a, g.mutate(a, g.below(6), alphabet));
            }
    for (int i = 0; i < 300; ++i) {
        const auto a = g.seq(g.below(300), 1 + static_cast<unsigned>(g.below(30)));
        // Both argument orders of a mutated copy are compared.
        expect_same(a, g.mutate(a, g.below(a.size() / 3 + 2), 8));
        expect_same(g.mutate(a, g.below(20), 8), a);
    }
}

}  // namespace
