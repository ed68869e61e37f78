// The keyed hash (SipHash read a word at a time, the seed text, the key a
// seed expands to, the keyed mix and its long-run bound), the tables that
// place callers' values by the mix and fall back to SipHash when values are
// crafted against it, and the reading of SORVANE_NUM_THREADS.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "algorithms/keyed_hash.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/levenshtein.hpp"
#include "algorithms/pattern_mask.hpp"
#include "distance/edits/record_hash.hpp"
#include "distance/ngram/ngram.hpp"
#include "kernel_reference.hpp"
#include "parallel/setting.hpp"
#include "scorers/ratio.hpp"

namespace {

uint64_t inverse(uint64_t odd) {
    uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

// The value whose keyed mix is h under the process's mix key: what a caller
// who had learnt that key could compute.
uint64_t unmix(uint64_t h) {
    const algorithms::HashKey& k = algorithms::detail::mix_key;
    uint64_t x = (h * inverse(0xD6E8FEB86659FD93ULL)) ^ k.k1;
    x ^= x >> 32;
    return (x * inverse(0x9E3779B97F4A7C15ULL)) ^ k.k0;
}

// count distinct values whose keyed mixes are 1, 2, ...: their high bits are
// all zero, so every one of them starts its walk in the first slot of any
// table.
std::vector<uint64_t> crafted_against_the_mix(size_t count, uint64_t from = 1) {
    std::vector<uint64_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = unmix(from + i);
    return v;
}

// The same sequence with every value renamed (the first distinct value to
// base, the next to base + 1, ...): every equality-based measure gives it
// the same result.
std::vector<uint64_t> renamed(const std::vector<uint64_t>& v, std::map<uint64_t, uint64_t>& names, uint64_t base) {
    std::vector<uint64_t> out;
    for (uint64_t x : v) out.push_back(names.try_emplace(x, base + names.size()).first->second);
    return out;
}

TEST(KeyedHash, SipHashReferenceVectorsAndTheIncrementalHasher) {
    // SipHash-2-4, key 00..0f, message 00..(len-1): the authors' vectors.
    std::vector<unsigned char> msg(64);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ((algorithms::siphash<2, 4>(k0, k1, msg.data(), 0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ((algorithms::siphash<2, 4>(k0, k1, msg.data(), 15)), 0xa129ca6149be45e5ULL);
    // Every length and both round counts agree with the byte-fed hasher.
    std::mt19937_64 rng(3);
    for (size_t len = 0; len < msg.size(); ++len) {
        const uint64_t a = rng(), b = rng();
        distance::edits::SipHasher h13(a, b, 1, 3), h24(a, b, 2, 4);
        h13.write(msg.data(), len);
        h24.write(msg.data(), len);
        ASSERT_EQ((algorithms::siphash<1, 3>(a, b, msg.data(), len)), h13.finish()) << len;
        ASSERT_EQ((algorithms::siphash<2, 4>(a, b, msg.data(), len)), h24.finish()) << len;
    }
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{0x8000000000000000ULL}}) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
        EXPECT_EQ(algorithms::keyed_hash_u64(v), algorithms::keyed_hash(bytes, 8));
    }
}

TEST(KeyedHash, TheMixKeyIsDerivedAndTheMixInverts) {
    const algorithms::HashKey& p = algorithms::hash_key();
    const algorithms::HashKey& m = algorithms::detail::mix_key;
    EXPECT_TRUE(m.k0 != p.k0 && m.k0 != p.k1 && m.k1 != p.k0 && m.k1 != p.k1);
    const algorithms::HashKey again = algorithms::derived_key(p);
    EXPECT_EQ(again.k0, m.k0);
    EXPECT_EQ(again.k1, m.k1);
    EXPECT_NE(algorithms::derived_key(algorithms::key_from_seed(1)).k0, algorithms::derived_key(algorithms::key_from_seed(2)).k0);
    std::mt19937_64 rng(9);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t v = rng();
        ASSERT_EQ(algorithms::keyed_mix(v), algorithms::mix_u64(m.k0, m.k1, v));
        ASSERT_EQ(unmix(algorithms::keyed_mix(v)), v);
    }
}

TEST(KeyedHash, LongestRunOfACircularTable) {
    struct Case {
        const char* slots;  // 'x': occupied
        size_t longest;
    };
    const Case cases[] = {
        {"....", 0}, {"xxxx", 4}, {"x...", 1}, {"...x", 1}, {"x..x", 2},  // through the end to the start
        {"xx.xxx.x", 3}, {"xx.x.xxx", 5}, {".xxx.xx.", 3}, {"x.xxxxx.", 5},
    };
    for (const Case& c : cases) {
        const std::string t = c.slots;
        EXPECT_EQ(algorithms::longest_run(t.size(), [&](size_t i) { return t[i] == 'x'; }), c.longest) << t;
    }
    // The bound grows with the table, and a table of 2^b slots at half load
    // makes runs near 3.6 b: far below it.
    EXPECT_EQ(algorithms::long_run(128), 48u + 4 * 8);
    EXPECT_LT(algorithms::long_run(128), algorithms::long_run(1 << 20));
}

TEST(KeyedTables, PatternMasksFallBackToSipHashOnValuesCraftedAgainstTheMix) {
    for (size_t m : {200, 2000}) {
        std::vector<uint64_t> p = crafted_against_the_mix(m);
        for (size_t i = 0; i < m; i += 7) p[i] = p[(i * 13) % m];  // repeats, so rows hold several bits
        const algorithms::PatternMaskMulti pm(ref::sp(p));
        EXPECT_TRUE(pm.hashed_by_sip()) << m;
        for (size_t at = 0; at < m; at += m / 50) {
            const uint64_t* row = pm.get(p[at]);
            for (size_t b = 0; b < pm.blocks(); ++b) {
                uint64_t expect = 0;
                for (size_t i = 64 * b; i < std::min(m, 64 * b + 64); ++i)
                    if (p[i] == p[at]) expect |= uint64_t{1} << (i - 64 * b);
                ASSERT_EQ(row[b], expect) << m << " " << at;
            }
        }
        for (uint64_t absent : crafted_against_the_mix(20, 1 << 20)) {
            const uint64_t* row = pm.get(absent);
            for (size_t b = 0; b < pm.blocks(); ++b) ASSERT_EQ(row[b], 0u);
        }
    }
}

TEST(KeyedTables, KernelsScoreCraftedValuesAsRenamedOnes) {
    // Patterns of up to 64 values (whose map holds at most 64 and needs no
    // fallback) and longer ones, against texts of crafted values present in
    // the pattern and absent from it.
    for (size_t m : {40, 64, 300, 3000}) {
        const std::vector<uint64_t> pool = crafted_against_the_mix(2 * m);
        ref::Gen<uint64_t> g(m);
        std::vector<uint64_t> a(m), b(m + m / 3);
        for (auto& x : a) x = pool[g.below(m)];
        for (auto& x : b) x = pool[g.below(2 * m)];
        std::map<uint64_t, uint64_t> names;
        const auto ra = renamed(a, names, 1000), rb = renamed(b, names, 1000);
        EXPECT_EQ(algorithms::levenshtein(ref::sp(a), ref::sp(b)), algorithms::levenshtein(ref::sp(ra), ref::sp(rb))) << m;
        EXPECT_EQ(algorithms::lcs_seq_similarity(ref::sp(a), ref::sp(b)),
                  algorithms::lcs_seq_similarity(ref::sp(ra), ref::sp(rb))) << m;
        if (m <= 300) {
            EXPECT_EQ(algorithms::levenshtein(ref::sp(a), ref::sp(b)), ref::levenshtein(ref::sp(a), ref::sp(b))) << m;
            // The window search's counter of the needle's values.
            EXPECT_EQ(fuzz::partial_ratio_vecs(ref::sp(a), ref::sp(b)), fuzz::partial_ratio_vecs(ref::sp(ra), ref::sp(rb)))
                << m;
        }
    }
}

TEST(KeyedTables, NgramTablesFallBackToSipHashOnWindowsCraftedAgainstTheMix) {
    namespace d = distance::ngram::detail;
    // Single items (n = 1) are their own keys.
    const std::vector<uint64_t> a = crafted_against_the_mix(3000), b = crafted_against_the_mix(4000, 1500);
    EXPECT_FALSE((d::take_packed<uint64_t, d::MixHash>(ref::sp(a), ref::sp(b), 1, 64)));
    EXPECT_EQ((d::take_packed<uint64_t, d::SipHash>(ref::sp(a), ref::sp(b), 1, 64)), std::optional<uint64_t>(1501));
    EXPECT_EQ(distance::ngram::ngram_intersection<uint64_t>(a, b, 1), 1501u);
    EXPECT_EQ(distance::ngram::ngram_intersection<uint64_t>(a, b, 2), 1500u);
    EXPECT_EQ(distance::ngram::ngram_intersection<uint64_t>(a, b, 3), 1499u);
}

TEST(KeyedHash, SeedTexts) {

    struct Case {
        const char* text;
        bool valid;
        uint64_t seed;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {" 42", true, 42},
        {"42 ", true, 42},
        {"\t42\n", true, 42},
        {"18446744073709551615", true, ~uint64_t{0}},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"4 2", false, 0},
        {"0x10", false, 0},
        {"random", false, 0},
    };
    for (const Case& c : cases) {
        const auto got = algorithms::parse_hash_seed(c.text);
        ASSERT_EQ(got.has_value(), c.valid) << "'" << c.text << "'";
        if (c.valid) {
            EXPECT_EQ(*got, c.seed) << "'" << c.text << "'";
        }
    }
    // Different seeds give different keys; the same seed the same key.
    EXPECT_EQ(algorithms::key_from_seed(1).k0, algorithms::key_from_seed(1).k0);
    EXPECT_NE(algorithms::key_from_seed(1).k0, algorithms::key_from_seed(2).k0);
    EXPECT_NE(algorithms::key_from_seed(0).k0, algorithms::key_from_seed(0).k1);
}

TEST(ThreadSetting, Values) {
    struct Case {
        const char* text;
        size_t threads;
        const char* notice;  // a part of it; nullptr: none
    };
    const std::string whole_number = "is not a positive whole number; the pool uses the default of 8 threads";
    const Case cases[] = {
        {nullptr, 8, nullptr},
        {"1", 1, nullptr},
        {"3", 3, nullptr},
        {" 3", 3, nullptr},
        {"3 ", 3, nullptr},
        {"\t3\n", 3, nullptr},
        {"8", 8, nullptr},
        {"9", 8, "SORVANE_NUM_THREADS='9' is more than the 8 CPUs this process may run on; the pool uses 8 threads"},
        {"99999999999999999999999", 8, "is more than the 8 CPUs"},
        {"3x", 8, "SORVANE_NUM_THREADS='3x' is not a positive whole number"},
        {"abc", 8, whole_number.c_str()},
        {"-3", 8, whole_number.c_str()},
        {"0", 8, whole_number.c_str()},
        {"", 8, whole_number.c_str()},
        {" ", 8, whole_number.c_str()},
        {"+3", 8, whole_number.c_str()},
        {"3 3", 8, whole_number.c_str()},
    };
    for (const Case& c : cases) {
        const parallel::ThreadSetting s = parallel::thread_setting(c.text, 8);
        const std::string shown = c.text ? c.text : "(unset)";
        EXPECT_EQ(s.threads, c.threads) << shown;
        if (c.notice == nullptr) {
            EXPECT_EQ(s.notice, "") << shown;
        } else {
            EXPECT_NE(s.notice.find(c.notice), std::string::npos) << shown << ": " << s.notice;
        }
    }
    EXPECT_EQ(parallel::thread_setting("2", 1).notice,
              "SORVANE_NUM_THREADS='2' is more than the 1 CPU this process may run on; the pool uses 1 thread");
}

}  // namespace
