// The plain C entry points without an interpreter: UTF-8 decoding into the
// sequence a str converts to, and the general road's values for what the
// entry points decline.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cabi/plain.hpp"
#include "distance/metrics/hamming.hpp"
#include "distance/metrics/jaro.hpp"
#include "distance/metrics/levenshtein.hpp"
#include "distance/metrics/plain_metric.hpp"

namespace {

using distance::metrics::Kind;

std::vector<uint32_t> chars(const std::string& s) {
    types::Seq seq;
    EXPECT_TRUE(cabi::seq_from_utf8(s.data(), s.size(), seq)) << s;
    EXPECT_EQ(seq.kind(), types::Kind::Chars);
    return {seq.chars().begin(), seq.chars().end()};
}

TEST(CabiUtf8, AsciiStaysBorrowedBytes) {
    const std::string s("a\0b", 3);
    types::Seq seq;
    ASSERT_TRUE(cabi::seq_from_utf8(s.data(), s.size(), seq));
    EXPECT_EQ(seq.kind(), types::Kind::Bytes);
    EXPECT_EQ(seq.bytes().data(), reinterpret_cast<const uint8_t*>(s.data()));
    EXPECT_EQ(seq.size(), 3u);
}

TEST(CabiUtf8, DecodesEveryLengthToCodePoints) {
    EXPECT_EQ(chars("caf\xC3\xA9"), (std::vector<uint32_t>{'c', 'a', 'f', 0xE9}));
    EXPECT_EQ(chars("\xE6\x9D\xB1\xE4\xBA\xAC"), (std::vector<uint32_t>{0x6771, 0x4EAC}));
    EXPECT_EQ(chars("\xF0\x9F\x98\x80x"), (std::vector<uint32_t>{0x1F600, 'x'}));
    EXPECT_EQ(chars("\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"),
              (std::vector<uint32_t>{0x80, 0x7FF, 0xFFFF, 0x10FFFF}));
}

TEST(CabiUtf8, RefusesMalformedText) {
    for (const char* bad : {"\x80", "a\xC3", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                            "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "\xE2\x28\xA1",
                            "\xFF"}) {
        types::Seq seq;
        EXPECT_FALSE(cabi::seq_from_utf8(bad, std::char_traits<char>::length(bad), seq)) << bad;
    }
}

template <class F, Kind K>
auto call(const std::string& a, const std::string& b) {
    return distance::metrics::PlainMetric<F, K>::call(a.data(), a.size(), b.data(), b.size());
}

TEST(CabiMetric, ScoresAsTheFamilyOnCodePoints) {
    using distance::metrics::Levenshtein;
    EXPECT_EQ((call<Levenshtein, Kind::distance>("kitten", "sitting")), 3);
    // A non-ASCII text widens the ASCII one: é against e is one substitution.
    EXPECT_EQ((call<Levenshtein, Kind::distance>("caf\xC3\xA9", "cafe")), 1);
    EXPECT_EQ((call<Levenshtein, Kind::distance>("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81")), 1);
    EXPECT_EQ((call<Levenshtein, Kind::similarity>("", "")), 0);
    EXPECT_EQ((call<distance::metrics::Hamming, Kind::distance>("abc", "abxyz")), 3);
    EXPECT_DOUBLE_EQ((call<distance::metrics::JaroWinkler, Kind::similarity>("martha", "marhta")),
                     0.9611111111111111);
}

TEST(CabiMetric, MalformedTextTakesTheGeneralRoad) {
    EXPECT_EQ((call<distance::metrics::Levenshtein, Kind::distance>("ab", "\xED\xA0\x80")), -1);
    EXPECT_TRUE(std::isnan(call<distance::metrics::Jaro, Kind::normalized_similarity>("\xC3", "a")));
}

TEST(CabiTable, ListsNothingWithoutTheBindings) {
    // The entry points register from the binding files; the core alone has
    // an empty table, which a caller must accept.
    size_t n = 99;
    EXPECT_NE(sorvane_entries(&n), nullptr);
    EXPECT_EQ(n, 0u);
}

}  // namespace
