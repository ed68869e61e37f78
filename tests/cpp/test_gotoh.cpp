// The affine-gap program against full tables with exact 128-bit sums, on
// every element width; small costs take the plain path, huge ones the
// saturating one, and both must match the clamped exact answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/gotoh.hpp"
#include "kernel_reference.hpp"

namespace {

using W = unsigned __int128;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Exact 128-bit costs above the 64-bit range are reported as the 64-bit maximum, which is what the
// tested routine must give.
uint64_t clamp(W v) { return v > kMax ? kMax : uint64_t(v); }

template <class T>
algorithms::GotohResult plain_gotoh(std::span<const T> a, std::span<const T> b, W open, W ext) {
    const size_t n = a.size(), m = b.size();
    if (n == 0 && m == 0) return {0, 0};
    // With one side empty, the whole other side is one gap, so distance and maximum are both open
    // + ext*(n + m).
    if (n == 0 || m == 0) return {clamp(open + ext * (n + m)), clamp(open + ext * (n + m))};
    // 2^126 - 1 leaves room to add the largest costs used, about 2^65, without wrapping 128 bits.
    const W inf = ~W(0) >> 2;
    std::vector<std::vector<W>> D(n + 1, std::vector<W>(m + 1, inf)), P = D, Q = D;
    D[0][0] = 0;
    for (size_t j = 1; j <= m; ++j) D[0][j] = open + ext * j;
    for (size_t j = 0; j <= m; ++j) P[0][j] = 2 * open + ext * j;
    for (size_t i = 1; i <= n; ++i) D[i][0] = open + ext * i, Q[i][0] = 2 * open + ext * i;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            P[i][j] = std::min(P[i - 1][j] + ext, D[i - 1][j] + open + ext);
            Q[i][j] = std::min(Q[i][j - 1] + ext, D[i][j - 1] + open + ext);
            D[i][j] = std::min({D[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 100), P[i][j], Q[i][j]});
        }
    const W d = D[n][m];
    const size_t diff = n > m ? n - m : m - n;
    // A mismatches every aligned pair and covers the length difference with one gap; B drops both
    // sequences with two gaps. The maximum is the larger of the distance and the cheaper of these
    // two.
    const W A = W(100) * std::min(n, m) + (diff ? open + ext * diff : 0);
    const W B = 2 * open + ext * (n + m);
    return {clamp(d), clamp(std::max(d, std::min(A, B)))};
}

template <class T>
void check_widths(std::mt19937_64& rng, uint64_t open, uint64_t ext) {
    for (int round = 0; round < 200; ++round) {
        // Strings of 0 to 8 letters over three letters, so matches are common and empty inputs
        // occur.
        std::string x(rng() % 9, 'a'), y(rng() % 9, 'a');
        for (char& c : x) c = "abc"[rng() % 3];
        for (char& c : y) c = "abc"[rng() % 3];
        const auto a = ref::seq<T>(x), b = ref::seq<T>(y);
        const auto got = algorithms::gotoh<T>(a, b, open, ext);
        const auto want = plain_gotoh<T>(a, b, open, ext);
        ASSERT_EQ(got.distance, want.distance) << x << " / " << y << " open=" << open << " ext=" << ext;
        ASSERT_EQ(got.maximum, want.maximum) << x << " / " << y;
    }
}

TEST(Gotoh, AgainstFullTables) {
    std::mt19937_64 rng(11);
    // Costs range from zero up to the 64-bit maximum, so the exact sums often pass 64 bits.
    const std::pair<uint64_t, uint64_t> costs[] = {
        {100, 50}, {0, 0}, {28, 170}, {1, 1}, {kMax, 50}, {100, kMax}, {kMax / 3, kMax / 5}, {1ULL << 62, 1ULL << 61}};
    for (auto [open, ext] : costs) {
        check_widths<uint8_t>(rng, open, ext);
        check_widths<uint32_t>(rng, open, ext);
        check_widths<uint64_t>(rng, open, ext);
    }
}

// Dropping "cde" as one gap costs 100 + 3*50 = 250. For the maximum, A = 3*100 + 250 = 550 and B =
// 2*100 + 9*50 = 650, so the maximum is 550.
TEST(Gotoh, WorkedValues) {
    const auto a = ref::seq<uint8_t>("abcdef"), b = ref::seq<uint8_t>("abf");
    const auto r = algorithms::gotoh<uint8_t>(a, b, 100, 50);
    EXPECT_EQ(r.distance, 250u);
    EXPECT_EQ(r.maximum, 550u);
    const auto e = ref::seq<uint8_t>("");
    EXPECT_EQ(algorithms::gotoh<uint8_t>(e, e, 100, 50).maximum, 0u);
    // The whole of "abf" is one gap of three: 100 + 3*50 = 250.
    EXPECT_EQ(algorithms::gotoh<uint8_t>(e, b, 100, 50).distance, 250u);
}

}  // namespace
