// The parallel join engine against the plain reference engine on seeded
// random arrays, and the text index against its formulas.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "join/engine.hpp"
#include "join_reference.hpp"

namespace {

using join::JoinElement;
using join::JoinRow;
using join::Settings;

bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
bool same(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

bool same_row(const JoinRow& a, const JoinRow& b) {
    return a.src_array == b.src_array && a.src_idx == b.src_idx && a.src_text == b.src_text &&
           a.tgt_array == b.tgt_array && a.tgt_idx == b.tgt_idx && a.tgt_text == b.tgt_text && same(a.score, b.score) &&
           same(a.text_score, b.text_score) && same(a.sparse_score, b.sparse_score) &&
           same(a.dense_score, b.dense_score);
}

std::string describe(const JoinRow& r) {
    auto o = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
    return std::to_string(r.src_idx) + "->" + std::to_string(r.tgt_idx) + " " + std::to_string(r.score) + " t" +
           o(r.text_score) + " s" + o(r.sparse_score) + " d" + o(r.dense_score);
}

struct Gen {
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    float normal() { return std::normal_distribution<float>(0.0f, 1.0f)(rng); }

    // With `vocab`, texts also draw words "w0" ... and sparse vectors ids
    // from that many, and texts are up to 12 words long.
    std::vector<JoinElement> array(size_t n, size_t dim, size_t vocab = 0) {
        static const char* words[] = {"apple", "Banana", "cherry", "date", "elder", "fig", "grape", "kiwi",
                                      "lemon", "mango", "café", "ΟΔΟΣ", "straße", "x²", "a", "b"};
        std::vector<JoinElement> v(n);
        for (JoinElement& e : v) {
            if (chance(0.85)) {
                std::string t, word;
                const size_t k = below(vocab ? 13 : 5);
                for (size_t i = 0; i < k; ++i) {
                    if (i) t += chance(0.5) ? " " : "-";
                    if (!(i && chance(0.2))) {  // else the word again
                        word = vocab && chance(0.8) ? "w" + std::to_string(below(vocab)) : words[below(16)];
                    }
                    t += word;
                }
                e.text = t;
            }
            if (chance(0.7)) {
                std::map<uint32_t, float> m;
                const size_t k = below(6);
                const size_t ids = vocab ? vocab : 24;
                for (size_t i = 0; i < k; ++i) m[static_cast<uint32_t>(below(ids))] = chance(0.8) ? std::fabs(normal()) : normal();
                e.sparse.emplace();
                for (auto [id, w] : m) e.sparse->push_back({id, w});
            }
            if (chance(0.8)) {
                // Lengths mostly equal, some shorter or longer; never empty,
                // so that dense dot products do not tie.
                size_t len = dim;
                if (chance(0.2)) len = 1 + below(dim + 4);
                e.dense.emplace();
                for (size_t k = 0; k < len; ++k) e.dense->push_back(normal());
            }
        }
        return v;
    }
};

// The fast rows of one source element must be the reference's, except that
// rows whose scores tie may be ordered differently and, at the cut, other
// tied targets may be kept: then every row must still be the reference's row
// of its target, and the scores must run the same.
void expect_equivalent(const std::vector<JoinRow>& fast, const std::vector<JoinRow>& ref,
                       const std::vector<JoinRow>& ref_all, const std::string& what) {
    ASSERT_EQ(fast.size(), ref.size()) << what;
    bool identical = true;
    for (size_t i = 0; i < fast.size(); ++i) identical = identical && same_row(fast[i], ref[i]);
    if (identical) return;
    std::map<std::pair<uint64_t, uint64_t>, const JoinRow*> by_target;
    for (const JoinRow& r : ref_all) by_target[{r.src_idx, r.tgt_idx}] = &r;
    std::map<std::pair<uint64_t, uint64_t>, int> seen;
    for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_TRUE(same(fast[i].score, ref[i].score)) << what << " row " << i << ": " << describe(fast[i]) << " vs "
                                                       << describe(ref[i]);
        ASSERT_EQ(fast[i].src_idx, ref[i].src_idx) << what;
        const auto key = std::make_pair(fast[i].src_idx, fast[i].tgt_idx);
        ASSERT_EQ(seen[key]++, 0) << what << " target listed twice";
        auto it = by_target.find(key);
        ASSERT_TRUE(it != by_target.end()) << what << " " << describe(fast[i]);
        EXPECT_TRUE(same_row(fast[i], *it->second)) << what << ": " << describe(fast[i]) << " vs "
                                                   << describe(*it->second);
    }
}

// Compares the two engines' rows source element by source element.
void expect_matches_reference(const join::MultiJoiner& j, const std::vector<JoinElement>& src,
                              const std::vector<JoinElement>& tgt, uint64_t n, std::optional<double> cutoff,
                              const std::string& what) {
    const auto fast = j.join_arrays_inner("s", src, "t", tgt, n, cutoff);
    const auto ref = join::join_arrays_reference(j.settings, "s", src, "t", tgt, n, cutoff);
    const auto ref_all = join::join_arrays_reference(j.settings, "s", src, "t", tgt, tgt.size(), cutoff);
    ASSERT_EQ(fast.size(), ref.size()) << what;
    size_t i = 0;
    while (i < fast.size()) {
        size_t k = i;
        while (k < fast.size() && fast[k].src_idx == fast[i].src_idx) ++k;
        std::vector<JoinRow> a(fast.begin() + i, fast.begin() + k), b(ref.begin() + i, ref.begin() + k);
        expect_equivalent(a, b, ref_all, what + " source " + std::to_string(fast[i].src_idx));
        i = k;
    }
}

TEST(Join, ParallelEngineMatchesReference) {
    const char* variants[] = {"BM25Okapi", "BM25L", "BM25Plus", "BM25T", "bm25l"};
    const double weights[] = {1.0, 0.5, 2.0, 0.0, -1.0};
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        Gen g(seed);
        join::MultiJoiner j;
        Settings& s = j.settings;
        s.bm25_variant = variants[g.below(5)];
        s.text_weight = weights[g.below(5)];
        s.sparse_weight = weights[g.below(5)];
        s.dense_weight = weights[g.below(5)];
        s.rrf_k = g.chance(0.8) ? 60 : g.below(3);
        s.bm25_candidates = g.chance(0.7) ? 100 : g.below(4);
        s.bm25_k1 = g.chance(0.8) ? 1.5 : 1.0;
        const size_t dim = 1 + g.below(20);
        // Large enough target arrays for the long-list paths (radix ranking,
        // bounded selection) and the eight-lane blocks with their tails.
        const std::vector<JoinElement> src = g.array(g.below(40), dim);
        const std::vector<JoinElement> tgt = g.array(g.below(90), dim);
        const uint64_t ns[] = {0, 1, 3, 25, 1000};
        const uint64_t n = ns[g.below(5)];
        std::optional<double> cutoffs[] = {std::nullopt, 0.0, 0.01, 0.5, -1.0, std::nan("")};
        const std::optional<double> cutoff = cutoffs[g.below(6)];
        expect_matches_reference(j, src, tgt, n, cutoff, "seed " + std::to_string(seed));
    }
}

TEST(Join, ManySourcesShareTheDenseBatches) {
    // Enough source elements that the pool's pieces hold several of them:
    // their dense products are computed together, four per pass over a tile
    // of targets, with a last group of fewer than four and source vectors of
    // other lengths among them.
    for (uint64_t seed = 101; seed <= 106; ++seed) {
        Gen g(seed);
        join::MultiJoiner j;
        if (seed % 2 == 0) j.settings.text_weight = j.settings.sparse_weight = 0.0;  // dense alone: its raw dots
        const size_t dim = 1 + g.below(40);
        const std::vector<JoinElement> src = g.array(150 + g.below(250), dim);
        const std::vector<JoinElement> tgt = g.array(20 + g.below(200), dim);
        expect_matches_reference(j, src, tgt, 1 + g.below(30), std::nullopt, "seed " + std::to_string(seed));
    }
}

TEST(Join, LargeTargetArraysMatchReference) {
    // Target arrays of several chunks, with terms and sparse ids in every
    // shard of the indexes, each built on the pool.
    const char* variants[] = {"BM25Okapi", "BM25L", "BM25Plus", "BM25T"};
    for (uint64_t seed = 201; seed <= 204; ++seed) {
        Gen g(seed);
        join::MultiJoiner j;
        j.settings.bm25_variant = variants[seed % 4];
        j.settings.bm25_k1 = seed % 2 ? 1.2 : 1.0;
        const size_t dim = 1 + g.below(20);
        const size_t vocab = 500 + g.below(5000);
        const std::vector<JoinElement> src = g.array(20 + g.below(20), dim, vocab);
        const std::vector<JoinElement> tgt = g.array(5000 + g.below(5000), dim, vocab);
        expect_matches_reference(j, src, tgt, 1 + g.below(8), std::nullopt, "seed " + std::to_string(seed));
    }
}

TEST(Join, TextIndexMatchesPlainBuild) {
    const char* variants[] = {"BM25Okapi", "BM25L", "BM25Plus", "BM25T", "other"};
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        Gen g(seed);
        Settings s;
        s.bm25_variant = variants[seed % 5];
        s.bm25_k1 = seed % 3 == 0 ? 1.0 : 1.5;
        s.bm25_b = seed % 4 == 0 ? 0.0 : 0.75;
        // From a few targets in one chunk to many chunks and every shard.
        const size_t n = seed <= 3 ? g.below(50) : 3000 + g.below(20000);
        const std::vector<JoinElement> tgt = g.array(n, 1, 10 + g.below(30000));
        const join::Bm25Index index(tgt, s);
        const join::ReferenceTextIndex ref = join::reference_text_index(tgt, s);
        ASSERT_EQ(index.num_terms(), ref.size()) << seed;
        for (const auto& [term, want] : ref) {
            const auto got = index.find(term);
            ASSERT_TRUE(got) << seed << " " << term;
            EXPECT_EQ(std::bit_cast<uint32_t>(got->idf), std::bit_cast<uint32_t>(want.idf)) << term;
            ASSERT_EQ(got->postings.size(), want.postings.size()) << term;
            for (size_t i = 0; i < want.postings.size(); ++i) {
                EXPECT_EQ(got->postings[i].target, want.postings[i].target) << term;
                EXPECT_EQ(std::bit_cast<uint32_t>(got->postings[i].weight), std::bit_cast<uint32_t>(want.postings[i].weight))
                    << term;
            }
        }
        EXPECT_FALSE(index.find("absent"));
    }
}

TEST(Join, TiesInShortListsKeepTouchedOrder) {
    // Four targets with the same text: equal BM25 scores and equal fuzzy
    // scores; text alone is active, so the rows come in BM25 hit order.
    std::vector<JoinElement> tgt(4), src(1);
    for (auto& e : tgt) e.text = "same words";
    src[0].text = "same";
    join::MultiJoiner j;
    j.settings.sparse_weight = 0.0;
    const auto rows = j.join_arrays_inner("s", src, "t", tgt, 4, std::nullopt);
    ASSERT_EQ(rows.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i].tgt_idx, i);
}

TEST(Join, NanCutoffYieldsNoRows) {
    // Without a cutoff the first source element is padded (no channel scores
    // it) and the second is scored; a NaN cutoff passes neither.
    std::vector<JoinElement> tgt(3), src(2);
    tgt[0].text = "apple";
    tgt[1].text = "banana";
    src[1].text = "apple";
    join::MultiJoiner j;
    const double nan = std::nan("");
    EXPECT_EQ(j.join_arrays_inner("s", src, "t", tgt, 2, std::nullopt).size(), 4u);
    EXPECT_TRUE(j.join_arrays_inner("s", src, "t", tgt, 2, nan).empty());
    EXPECT_TRUE(join::join_arrays_reference(j.settings, "s", src, "t", tgt, 2, nan).empty());
    EXPECT_TRUE(join::join_arrays_reference(j.settings, "s", src, "t", tgt, 2, -nan).empty());
}

TEST(Join, TextIndexWeights) {
    std::vector<JoinElement> tgt(3);
    tgt[0].text = "a b b";
    tgt[1].text = "b c";
    // tgt[2] has no text: it counts in N and in the average length.
    Settings s;
    const join::Bm25Index okapi(tgt, s);
    const double avgdl = 5.0 / 3.0;
    const double n = 3.0;
    auto idf = [&](double df) { return static_cast<float>(std::log(((n - df) + 0.5) / (df + 0.5) + 1.0)); };
    const auto b = okapi.find("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->idf, idf(2));
    ASSERT_EQ(b->postings.size(), 2u);
    EXPECT_EQ(b->postings[0].target, 0u);
    const double l0 = ((3.0 * 0.75) / avgdl) + (1.0 - 0.75);
    EXPECT_EQ(b->postings[0].weight, static_cast<float>((2.0 * 2.5) / (2.0 + 1.5 * l0)));
    EXPECT_FALSE(okapi.find("B"));

    s.bm25_variant = "BM25Plus";
    const join::Bm25Index plus(tgt, s);
    EXPECT_EQ(plus.find("b")->postings[0].weight, static_cast<float>((2.0 * 2.5) / (2.0 + 1.5 * l0) + 1.0));

    s.bm25_variant = "BM25T";
    s.bm25_k1 = 1.0;  // gain 1.0
    const join::Bm25Index t(tgt, s);
    const double l1 = ((2.0 * 0.75) / avgdl) + (1.0 - 0.75);
    const double m = (std::log(2.0 / l0 + 1.0) + std::log(1.0 / l1 + 1.0)) / 2.0;
    const double kt = (1.0 - m) * (1.0 - m);
    const double c = 2.0 / l0;
    EXPECT_EQ(t.find("b")->postings[0].weight, static_cast<float>(((kt + 1.0) * c) / (c + kt)));

    // A repeated query token counts twice; every target is listed once.
    join::Bm25Index::Scratch scratch;
    scratch.resize(tgt.size());
    okapi.score_all({"b", "b", "zzz", "c"}, scratch);
    ASSERT_EQ(scratch.touched, (std::vector<uint32_t>{0, 1}));
    const float w0 = b->postings[0].weight * b->idf;
    EXPECT_EQ(scratch.values[0], w0 + w0);
}

TEST(Join, ZeroContributionListsTargetOnce) {
    // k1 = -1 makes Okapi weights of tf = 1 exactly 0: the target must still
    // be listed once only.
    std::vector<JoinElement> tgt(2);
    tgt[0].text = "a x";
    tgt[1].text = "b";
    Settings s;
    s.bm25_k1 = -1.0;
    const join::Bm25Index index(tgt, s);
    join::Bm25Index::Scratch scratch;
    scratch.resize(tgt.size());
    index.score_all({"a", "x", "a"}, scratch);
    EXPECT_EQ(scratch.touched, (std::vector<uint32_t>{0}));
}

TEST(Join, RrfTermSaturates) {
    EXPECT_EQ(join::rrf_term(60, 1), 1.0 / 61.0);
    const uint64_t max = UINT64_MAX;
    EXPECT_EQ(join::rrf_term(max, 1), 1.0 / static_cast<double>(max));
    EXPECT_GT(join::rrf_term(max, 5), 0.0);
}

}  // namespace
