// Multiset n-gram intersection against counting copies of every window, on
// every element width and across the switch from packed keys (a window of
// at most eight bytes) to hashed ones.
#include <gtest/gtest.h>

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

TEST(Ngram, ManyDistinctWindowsGrowTheTable) {
    std::vector<uint32_t> a(5000), b(3000);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint32_t>(i * 7 % 1009);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint32_t>(i * 7 % 1009);
    EXPECT_EQ(distance::ngram::ngram_intersection<uint32_t>(a, b, 3), plain_intersection(a, b, 3));
    EXPECT_EQ(distance::ngram::ngram_intersection<uint32_t>(a, b, 2), plain_intersection(a, b, 2));
}

}  // namespace
