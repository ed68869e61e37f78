// The batch kernels: the multi-lane LCS against the one-at-a-time kernel, in
// every variant this processor has; the scorer names; the best-k order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algorithms/lcs.hpp"
#include "batch/ratio_lanes.hpp"
#include "batch/scorer_table.hpp"
#include "batch/topk.hpp"

namespace {

// Each round builds one query and kProcessLanes-sized lane inputs, runs one batch variant and
// checks every lane against the single-word kernel on the same mask.
TEST(LcsLanes, EveryVariantMatchesTheSingleWordKernel) {
    // A fixed seed keeps the texts the same on every run, so a failing round reproduces.
    std::mt19937_64 rng(42);
    // With only six symbols, matching bytes are frequent, so LCS values spread widely instead of
    // staying near zero.
    const std::string alphabet = "abcde-";
    auto text = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    for (const char* kind : {"scalar", "avx2", "avx512"}) {
        for (int round = 0; round < 300; ++round) {
            // Query length is 1 to 64: for example, rng() % 64 giving 63 yields 64, the most one
            // 64-bit word of match bits can cover.
            const std::string q = text(1 + rng() % 64);
            const auto qs = std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size());
            algorithms::PatternMask64 pm(qs);
            uint64_t table[256];
            // The lane kernel reads a flat table indexed by byte value, so the mask of every
            // possible byte is copied out of pm, not only the bytes q contains.
            for (size_t v = 0; v < 256; ++v) table[v] = pm.byte(static_cast<uint8_t>(v));
            std::string choices[process::kLcsLanes];
            const uint8_t* ptr[process::kLcsLanes];
            size_t len[process::kLcsLanes];
            for (size_t l = 0; l < process::kLcsLanes; ++l) {
                // Empty, short, equal and long (past 64 bytes) choices.
                choices[l] = text(rng() % 4 == 0 ? rng() % 3 : rng() % 90);
                ptr[l] = reinterpret_cast<const uint8_t*>(choices[l].data());
                len[l] = choices[l].size();
            }
            uint64_t out[process::kLcsLanes];
            // A false return ends this variant's rounds with nothing checked.
            if (!process::lcs_lanes_as(kind, table, q.size(), ptr, len, out)) break;
            for (size_t l = 0; l < process::kLcsLanes; ++l)
                EXPECT_EQ(out[l], algorithms::lcs_from_pm64(pm, q.size(), std::span(ptr[l], len[l])))
                    << kind << " lane " << l;
        }
    }
}

TEST(ScorerNames, PrefixOnceCaseSensitive) {
    using process::ScorerType;
    using process::scorer_type_from_str;
    EXPECT_EQ(scorer_type_from_str("fuzz_wratio"), ScorerType::WRatio);
    EXPECT_EQ(scorer_type_from_str("partial_token_ratio"), ScorerType::PartialTokenRatio);
    // Going by the test's name, "fuzz_fuzz_ratio" shows the prefix is removed only once and
    // "Ratio" shows case counts; the empty, padded and joined names likewise fall to Custom.
    for (const char* custom : {"fuzz_fuzz_ratio", "fuzz_", "", "ratio ", "Ratio", "fuzzratio", "partial_ratio_alignment"})
        EXPECT_EQ(scorer_type_from_str(custom), ScorerType::Custom) << custom;
}

TEST(BestK, KeepsTheFirstKOfTheTotalOrder) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        // n runs 0 to 299 and k 0 to 19, so k = 0 and n < k both occur.
        const size_t n = rng() % 300, k = rng() % 20;
        std::vector<process::Scored> all;
        process::BestK heap(k);
        for (size_t i = 0; i < n; ++i) {
            // Scores 0 to 9 make ties common; i is unique, so the expected order is total only if
            // ties are broken by index.
            const process::Scored e{static_cast<double>(rng() % 10), i};
            all.push_back(e);
            heap.offer(e);
        }
        process::sort_best_first(std::span(all));
        // Reference: the full list sorted best first, cut to min(n, k) entries.
        all.resize(std::min(all.size(), k));
        auto& got = heap.entries();
        // entries() is sorted in place because BestK is not required to hold them in order.
        process::sort_best_first(std::span(got));
        ASSERT_EQ(got.size(), all.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index, all[i].index);
    }
}

TEST(SharedThreshold, StartsAtZeroForNegativeZeroAndNaN) {
    // -0.0 must come back as +0.0, not just compare equal to zero.
    EXPECT_FALSE(std::signbit(process::start_threshold(-0.0)));
    EXPECT_EQ(process::start_threshold(std::nan("")), 0.0);
    EXPECT_EQ(process::start_threshold(-5.0), 0.0);
    EXPECT_EQ(process::start_threshold(42.5), 42.5);
    process::SharedThreshold t(0.0);
    t.raise(3.0);
    // A lower value and a NaN both leave the threshold at the largest value raised so far.
    t.raise(2.0);
    t.raise(std::nan(""));
    EXPECT_EQ(t.load(), 3.0);
}

}  // namespace
