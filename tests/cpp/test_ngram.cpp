// Multiset n-gram intersection against counting copies of every window, on
// every element width and on every road of the counting: few windows, small
// alphabets, windows packed into one or two words, rolling hashes, each
// table under the keyed mix and under SipHash.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "distance/ngram/ngram.hpp"
#include "kernel_reference.hpp"

namespace {

template <class T>
uint64_t plain_intersection(const std::vector<T>& a, const std::vector<T>& b, size_t n) {
    if (n == 0 || a.size() < n || b.size() < n) return 0;
    // Keys widened to 64 bits: for byte keys g++ 12 compares through a
    // memcmp whose bound it cannot prove and warns.
    using Key = std::vector<uint64_t>;
    std::map<Key, uint64_t> ca, cb;
    for (size_t i = 0; i + n <= a.size(); ++i) ++ca[Key(a.begin() + i, a.begin() + i + n)];
    for (size_t i = 0; i + n <= b.size(); ++i) ++cb[Key(b.begin() + i, b.begin() + i + n)];
    uint64_t r = 0;
    for (auto& [k, c] : ca)
        if (auto it = cb.find(k); it != cb.end()) r += std::min(c, it->second);
    return r;
}

template <class T>
void check(std::mt19937_64& rng) {
    for (int round = 0; round < 400; ++round) {
        std::string x(rng() % 40, 'a'), y(rng() % 40, 'a');
        for (char& c : x) c = "ab"[rng() % 2];
        for (char& c : y) c = "ab"[rng() % 2];
        const auto a = ref::seq<T>(x), b = ref::seq<T>(y);
        for (size_t n : {0, 1, 2, 3, 4, 7, 8, 9, 16}) {
            ASSERT_EQ(distance::ngram::ngram_intersection<T>(a, b, n), plain_intersection(a, b, n))
                << x << " / " << y << " n=" << n;
        }
    }
}

TEST(Ngram, IntersectionOnEveryWidth) {
    std::mt19937_64 rng(5);
    check<uint8_t>(rng);
    check<uint32_t>(rng);
    check<uint64_t>(rng);
}

// Each road that applies to a, b and n against the plain count, the
// tables under both hashes.
template <class T>
void check_roads(const std::vector<T>& a, const std::vector<T>& b, size_t n) {
    namespace d = distance::ngram::detail;
    const uint64_t expect = plain_intersection(a, b, n);
    ASSERT_EQ(distance::ngram::ngram_intersection<T>(a, b, n), expect) << "n=" << n;
    if (n == 0 || a.size() < n || b.size() < n) return;
    uint64_t all = 0;
    for (T x : a) all |= x;
    for (T x : b) all |= x;
    const unsigned bits = sizeof(T) == 1 ? 8 : std::max(1u, unsigned(std::bit_width(all)));
    const std::span<const T> x(a), y(b);
    if (bits <= 8) {
        if (auto r = d::take_direct(x, y, n)) {
            ASSERT_EQ(*r, expect) << "direct n=" << n;
        }
    }
    if (n * bits <= 64) {
        ASSERT_EQ((d::take_packed<uint64_t, d::MixHash>(x, y, n, bits)), expect) << "packed n=" << n;
        ASSERT_EQ((d::take_packed<uint64_t, d::SipHash>(x, y, n, bits)), expect) << "packed n=" << n;
    }
    if (n * bits <= 128) {
        ASSERT_EQ((d::take_packed<d::Wide, d::MixHash>(x, y, n, bits)), expect) << "packed in two words n=" << n;
        ASSERT_EQ((d::take_packed<d::Wide, d::SipHash>(x, y, n, bits)), expect) << "packed in two words n=" << n;
    }
    ASSERT_EQ((d::take_hashed<d::MixHash>(x, y, n, bits)), expect) << "hashed n=" << n;
    ASSERT_EQ((d::take_hashed<d::SipHash>(x, y, n, bits)), expect) << "hashed n=" << n;
}

TEST(Ngram, EveryRoadAgreesWithThePlainCount) {
    std::mt19937_64 rng(17);
    // Alphabets of a few values up to a largest one: small alphabets
    // (numbered), keys of every bit width, items of 64 bits (read through
    // their keyed hash by the rolling hash).
    auto draw = [&](size_t len, const std::vector<uint64_t>& palette) {
        std::vector<uint64_t> v(len);
        for (auto& x : v) x = palette[rng() % palette.size()];
        return v;
    };
    const size_t lengths[] = {3, 30, 70, 300, 900};
    const size_t ns[] = {1, 2, 3, 4, 5, 9, 17, 40};
    for (uint64_t top : {uint64_t{3}, uint64_t{255}, uint64_t{2047}, uint64_t{0x10FFFF}, uint64_t{1} << 40, ~uint64_t{0}}) {
        for (size_t symbols : {2, 5, 60}) {
            std::vector<uint64_t> palette = {top};
            while (palette.size() < symbols) palette.push_back(top == ~uint64_t{0} ? rng() : rng() % (top + 1));
            for (size_t la : lengths) {
                const size_t lb = lengths[rng() % std::size(lengths)];
                const auto a = draw(la, palette), b = draw(lb, palette);
                for (size_t n : ns) {
                    if (top < 256) {
                        std::vector<uint8_t> a8(a.begin(), a.end()), b8(b.begin(), b.end());
                        check_roads(a8, b8, n);
                    }
                    if (top < (uint64_t{1} << 32)) {
                        std::vector<uint32_t> a32(a.begin(), a.end()), b32(b.begin(), b.end());
                        check_roads(a32, b32, n);
                    }
                    check_roads(a, b, n);
                }
            }
        }
    }
}

TEST(Ngram, ManyDistinctWindowsGrowTheTable) {
    std::vector<uint32_t> a(5000), b(3000);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint32_t>(i * 7 % 1009);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint32_t>(i * 7 % 1009);
    EXPECT_EQ(distance::ngram::ngram_intersection<uint32_t>(a, b, 3), plain_intersection(a, b, 3));
    EXPECT_EQ(distance::ngram::ngram_intersection<uint32_t>(a, b, 2), plain_intersection(a, b, 2));
}

TEST(Ngram, WindowsThatCollideModuloTwoToThe64) {
    // Thue-Morse words and their complements: every pair of blocks of
    // length 2^k (k >= 11) has the same polynomial hash modulo 2^64 for every
    // odd base, so a rolling hash of that kind files all their windows under
    // one value. The counts must come out right, whatever the table.
    std::vector<uint8_t> tm(1 << 12);
    for (size_t i = 0; i < tm.size(); ++i) tm[i] = static_cast<uint8_t>('a' + std::popcount(i) % 2);
    std::vector<uint8_t> a, b;
    for (int rep = 0; rep < 3; ++rep) {
        a.insert(a.end(), tm.begin(), tm.end());
        for (uint8_t c : tm) b.push_back(static_cast<uint8_t>('a' + 'b' - c));
    }
    for (size_t n : {9, 64, 2048}) {
        EXPECT_EQ(distance::ngram::ngram_intersection<uint8_t>(a, b, n), plain_intersection(a, b, n)) << n;
    }
    // Items that differ by 2^61 - 1 (equal modulo the hash's prime) are
    // still different items.
    const uint64_t p = (uint64_t{1} << 61) - 1;
    const std::vector<uint64_t> x = {1, 2, 3, 4}, y = {1 + p, 2, 3, 4 + p};
    EXPECT_EQ(distance::ngram::ngram_intersection<uint64_t>(x, y, 2), 1u);
    EXPECT_EQ(distance::ngram::ngram_intersection<uint64_t>(x, y, 3), 0u);
}

}  // namespace
