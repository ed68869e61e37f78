/*
 * Checks the BM25 search core and its ranking helpers. Several indexes are built over one shared
 * corpus pointer; top-n results are compared with the fully scored, masked vector; the sign of
 * zero scores separates a query without terms from one without matches; and the fuzzy and
 * phrase-proximity scores are checked on small worked inputs. make_corpus and random_texts build
 * the inputs, and random_texts draws 0 to 6 words per text, so some texts are empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bm25/bm25.hpp"
#include "bm25/ranking.hpp"

namespace {

search::CorpusPtr make_corpus(const std::vector<std::string>& texts) {
    auto c = std::make_shared<search::Corpus>();
    for (const auto& t : texts) c->push_back(t);
    return c;
}

std::vector<std::string> random_texts(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string t;
        // k is 0 to 6, and each word carries a trailing space.
        for (size_t k = rng() % 7; k > 0; --k) t += std::string(words[rng() % 8]) + " ";
        out.push_back(t);
    }
    return out;
}

TEST(BM25Core, IndexesShareOneCorpus) {
    const auto corpus = make_corpus({"apple pie", "apple", "banana split"});
    search::BM25Core okapi(corpus, {});
    search::Params p;
    p.variant = search::Variant::plus;
    p.delta = 1.0;
    search::BM25Core plus(corpus, p);
    EXPECT_EQ(&okapi.corpus(), &plus.corpus());
    EXPECT_EQ(okapi.corpus()[2], "banana split");
    // The count of 3 is this local pointer plus one per index, so both indexes share the corpus
    // rather than copying it.
    EXPECT_EQ(corpus.use_count(), 3);
    EXPECT_EQ(okapi.num_docs(), 3u);
}

// Top-n equals the best of the full score vector, with and without a mask,
// on both sides of the heap threshold.
TEST(BM25Core, TopNMatchesFullScores) {
    for (size_t n_docs : {50u, 300u, 3000u}) {
        const auto corpus = make_corpus(random_texts(n_docs, static_cast<uint32_t>(n_docs)));
        search::BM25Core idx(corpus, {});
        // The mask covers only the first half of the documents and clears every third one.
        std::vector<uint8_t> mask(n_docs / 2);
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = i % 3 != 0;
        const search::Mask m(mask);
        for (const char* q : {"alpha", "beta gamma", "zeta zeta eta", "nothing", ""}) {
            for (const search::Mask* mp : {static_cast<const search::Mask*>(nullptr), &m}) {
                std::vector<double> s = idx.get_scores(q);
                // Reference: full scores with the same mask applied as top_n uses.
                search::BM25Core::apply_mask(s, mp);
                std::vector<double> positive;
                for (double x : s) {
                    // Only positive scores count as hits; top_n returns no more than these.
                    if (x > 0) positive.push_back(x);
                }
                std::sort(positive.rbegin(), positive.rend());
                // UINT64_MAX asks for every hit, so the result size is the number of positive
                // scores.
                for (uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{40}, UINT64_MAX}) {
                    const auto top = idx.top_n(q, n, mp);
                    ASSERT_EQ(top.size(), std::min<uint64_t>(n, positive.size())) << q;
                    for (size_t i = 0; i < top.size(); ++i) {
                        EXPECT_EQ(top[i].score, positive[i]);
                        // A top score must match the full vector at its own index, not just the
                        // rank order.
                        EXPECT_EQ(top[i].score, s[top[i].index]);
                    }
                }
            }
        }
    }
}

TEST(BM25Core, EmptyQueryScoresNegativeZero) {
    search::BM25Core idx(make_corpus({"a", "b"}), {});
    // A query with no terms gives -0.0 everywhere, while a term absent from the corpus gives +0.0.
    for (double x : idx.get_scores(" ,")) EXPECT_TRUE(x == 0.0 && std::signbit(x));
    for (double x : idx.get_scores("zz")) EXPECT_TRUE(x == 0.0 && !std::signbit(x));
    EXPECT_TRUE(idx.top_n("", 5).empty());
}

TEST(Ranking, FuzzyScore) {
    // 0.8 is 1 - 1/5: one of the five characters differs by case, so case counts.
    EXPECT_EQ(search::fuzzy_score("Apple", "apple"), 0.8);
    EXPECT_EQ(search::fuzzy_score("caf\xC3\xA9", "cafe"), 0.75);
    EXPECT_EQ(search::fuzzy_score("", ""), 1.0);
    EXPECT_EQ(search::fuzzy_score("abc", ""), 0.0);
    // The query is 100 bytes long, yet identical texts still score 1.0.
    const std::string long_query(100, 'x');  // past the prepared-pattern size
    EXPECT_EQ(search::fuzzy_score(long_query, long_query), 1.0);
}

TEST(Ranking, PhraseProximityBoost) {
    const uint32_t x = 0, y = 1, z = 2, none = search::BM25Core::kNoTerm;
    const std::vector<uint32_t> doc = {x, z, z, y};
    auto boost = [&](std::vector<uint32_t> q, uint64_t w) { return search::phrase_proximity_boost(q, doc, w); };
    // x at position 0 and y at 3 fall within window 3 in either order, but not within window 2.
    EXPECT_EQ(boost({x, y}, 3), 1.0);
    EXPECT_EQ(boost({y, x}, 3), 1.0);
    EXPECT_EQ(boost({x, y}, 2), 0.0);
    // Adding an unknown term halves the boost to 0.5.
    EXPECT_EQ(boost({x, y, none}, 3), 0.5);
    // The two z's are adjacent at positions 1 and 2, so even window 0 gives a full boost.
    EXPECT_EQ(boost({z, z}, 0), 1.0);
    EXPECT_EQ(boost({x}, 0), 1.0);
    // An unknown-only query and an empty query both get 0.
    EXPECT_EQ(boost({none}, 5), 0.0);
    EXPECT_EQ(boost({}, 5), 0.0);
}

}  // namespace
