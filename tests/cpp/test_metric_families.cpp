// The metric families as plain C++, with no interpreter: what the ratio
// scorers, cdist and the join call. Every family answers the same at every
// element width and for `Seq` inputs of any kinds; the cutoff rules hold; the
// Hamming and affix scans agree with obvious loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "distance/metrics/hamming.hpp"
#include "distance/metrics/indel_lcs.hpp"
#include "distance/metrics/jaro.hpp"
#include "distance/metrics/levenshtein.hpp"
#include "distance/metrics/osa_damerau.hpp"
#include "distance/metrics/prefix_postfix.hpp"
#include "kernel_reference.hpp"

namespace {

using namespace distance::metrics;

// The length is uniform over 0 to max_len inclusive, so empty texts occur. A four-letter alphabet
// keeps matches frequent.
std::vector<uint8_t> random_text(std::mt19937_64& rng, size_t max_len) {
    std::uniform_int_distribution<size_t> len(0, max_len);
    std::uniform_int_distribution<int> ch('a', 'd');
    std::vector<uint8_t> v(len(rng));
    for (auto& c : v) c = static_cast<uint8_t>(ch(rng));
    return v;
}

template <class T>
std::vector<T> widen(const std::vector<uint8_t>& v) {
    // Each byte becomes one wider element with the same value, so every width sees identical
    // items.
    return std::vector<T>(v.begin(), v.end());
}

template <Family F, Kind K>
void same_at_every_width(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    using S = Score<K, F::float_scores>;
    const S v8 = evaluate<F, K>(std::span<const uint8_t>(a), std::span<const uint8_t>(b));
    const auto a32 = widen<uint32_t>(a), b32 = widen<uint32_t>(b);
    const auto a64 = widen<uint64_t>(a), b64 = widen<uint64_t>(b);
    EXPECT_EQ(v8, (evaluate<F, K>(std::span<const uint32_t>(a32), std::span<const uint32_t>(b32))));
    EXPECT_EQ(v8, (evaluate<F, K>(std::span<const uint64_t>(a64), std::span<const uint64_t>(b64))));
    // A byte sequence beside code points and beside hashed items.
    const auto sa = types::Seq::borrow_bytes(a.data(), a.size());
    // Seq inputs of different storage kinds are mixed within one call: borrowed bytes with owned
    // code points, and owned hashes with borrowed bytes.
    EXPECT_EQ(v8, (evaluate<F, K>(sa, types::Seq::own_chars(b32))));
    EXPECT_EQ(v8, (evaluate<F, K>(types::Seq::own_hashes(a64), types::Seq::borrow_bytes(b.data(), b.size()))));
}

template <Family F>
void every_kind(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    same_at_every_width<F, Kind::distance>(a, b);
    same_at_every_width<F, Kind::similarity>(a, b);
    same_at_every_width<F, Kind::normalized_distance>(a, b);
    same_at_every_width<F, Kind::normalized_similarity>(a, b);
}

TEST(Families, SameScoreAtEveryWidthAndForEveryInputKind) {
    std::mt19937_64 rng(8);
    // Sixty random pairs of up to 20 letters, often of unequal length, are run through every
    // family and all four kinds.
    for (int i = 0; i < 60; ++i) {
        const auto a = random_text(rng, 20), b = random_text(rng, 20);
        every_kind<Levenshtein>(a, b);
        every_kind<Hamming>(a, b);
        every_kind<Indel>(a, b);
        every_kind<LcsSeq>(a, b);
        every_kind<Jaro>(a, b);
        every_kind<JaroWinkler>(a, b);
        every_kind<Osa>(a, b);
        every_kind<DamerauLevenshtein>(a, b);
        every_kind<Prefix>(a, b);
        every_kind<Postfix>(a, b);
    }
}

TEST(Families, CutoffRules) {
    const auto a = ref::seq<uint8_t>("kitten"), b = ref::seq<uint8_t>("sitting");
    const std::span<const uint8_t> x(a), y(b);
    // A distance above the cutoff becomes cutoff + 1; equal to it passes.
    EXPECT_EQ((evaluate<Levenshtein, Kind::distance>(x, y, {}, uint64_t{3})), 3u);
    EXPECT_EQ((evaluate<Levenshtein, Kind::distance>(x, y, {}, uint64_t{2})), 3u);
    // An OSA cutoff of 1 yields 1 + 1 = 2.
    EXPECT_EQ((evaluate<Osa, Kind::distance>(x, y, {}, uint64_t{1})), 2u);
    // Normalised: above the cutoff gives 1.0 (distance) or 0.0 (similarity).
    const double nd = evaluate<Levenshtein, Kind::normalized_distance>(x, y);
    EXPECT_EQ((evaluate<Levenshtein, Kind::normalized_distance>(x, y, {}, nd)), nd);
    // The nearest double below nd is enough to refuse the distance.
    EXPECT_EQ((evaluate<Levenshtein, Kind::normalized_distance>(x, y, {}, std::nextafter(nd, 0.0))), 1.0);
    const double ns = evaluate<Indel, Kind::normalized_similarity>(x, y);
    EXPECT_EQ((evaluate<Indel, Kind::normalized_similarity>(x, y, {}, ns)), ns);
    // For similarity, a cutoff one step above ns refuses the score.
    EXPECT_EQ((evaluate<Indel, Kind::normalized_similarity>(x, y, {}, std::nextafter(ns, 1.0))), 0.0);
    // A NaN cutoff rejects nothing.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ((evaluate<Jaro, Kind::similarity>(x, y, {}, nan)), (evaluate<Jaro, Kind::similarity>(x, y)));
    EXPECT_EQ((evaluate<Indel, Kind::normalized_distance>(x, y, {}, nan)),
              (evaluate<Indel, Kind::normalized_distance>(x, y)));
    // The largest cutoff cannot wrap.
    EXPECT_EQ((apply_cutoff<Kind::distance, false>(7, std::numeric_limits<uint64_t>::max())), 7u);
}

TEST(Families, HammingLengthCheckOnlyWithoutPad) {
    // With padding on, unequal lengths are allowed. Without it, only equal lengths pass.
    EXPECT_EQ(Hamming::check(3, 4, Hamming::Option{true}), nullptr);
    EXPECT_STREQ(Hamming::check(3, 4, Hamming::Option{false}), "Sequences are not the same length.");
    EXPECT_EQ(Hamming::check(4, 4, Hamming::Option{false}), nullptr);
    const auto a = ref::seq<uint8_t>("abcd"), b = ref::seq<uint8_t>("abxdef");
    // "abcd" against "abxdef" has one mismatch in the first four plus two extra elements, giving
    // 3.
    EXPECT_EQ((evaluate<Hamming, Kind::distance>(std::span<const uint8_t>(a), std::span<const uint8_t>(b))), 3u);
}

// Lengths straddling the word and half-word loads of the scans.
template <class T>
void scans_match_loops(std::mt19937_64& rng) {
    for (size_t n = 0; n < 40; ++n) {
        for (int rep = 0; rep < 8; ++rep) {
            // b is 0 to 2 elements longer than a, so a is never the longer input.
            std::vector<T> a(n), b(n + rep % 3);
            std::uniform_int_distribution<int> ch(0, 2);
            for (auto& c : a) c = static_cast<T>(ch(rng) == 0 ? 1 : 0);
            // Each position of b copies a with probability 2/3, so common prefixes and suffixes
            // are frequent. Positions past n are always random.
            for (size_t i = 0; i < b.size(); ++i) b[i] = i < n && ch(rng) != 0 ? a[i] : static_cast<T>(ch(rng));
            // Some wide elements differ only in their high bytes.
            if constexpr (sizeof(T) > 1)
                if (!a.empty() && rep == 7) a[a.size() / 2] |= static_cast<T>(T{1} << (8 * sizeof(T) - 1));
            const std::span<const T> x(a), y(b);
            const size_t m = std::min(a.size(), b.size());
            size_t p = 0, s = 0, d = 0;
            while (p < m && a[p] == b[p]) ++p;
            while (s < m && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
            for (size_t i = 0; i < m; ++i) d += a[i] != b[i];
            EXPECT_EQ(algorithms::common_prefix_length(x, y), p);
            EXPECT_EQ(algorithms::common_suffix_length(x, y), s);
            // Hamming here counts the mismatches over the shorter length plus the surplus length
            // of b.
            EXPECT_EQ(algorithms::hamming_distance(x, y), d + (b.size() - a.size()));
        }
    }
}

TEST(Scans, PrefixSuffixAndHammingAtEveryWidth) {
    // A single generator is shared by the three widths, so each width draws different data.
    std::mt19937_64 rng(3);
    scans_match_loops<uint8_t>(rng);
    scans_match_loops<uint32_t>(rng);
    scans_match_loops<uint64_t>(rng);
}

}  // namespace
