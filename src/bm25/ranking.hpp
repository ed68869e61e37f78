// Re-ranking operations of the BM25 indexes, over a BM25Core. Plain C++.
//
// - The fuzzy score of two raw texts is their Indel similarity,
//   1 - indel_distance / (sum of lengths), lengths in code points (bytes when
//   both texts are ASCII, which gives the same value without decoding); 1.0
//   for two empty texts. No tokenising, case folding or normalisation.
// - `fuzzy_only` ranks every document by its fuzzy score to the query.
// - `top_n_fuzzy` blends the min-max-normalised BM25 score of the candidate
//   pool (the BM25 top list of max(bm25_candidates, 10n) documents) with the
//   fuzzy score; an empty pool falls back to `fuzzy_only`.
// - `top_n_rrf` fuses the pool's BM25 ranking and its fuzzy ranking by
//   reciprocal rank fusion, 1/(rrf_k + rank) per ranking, ranks from 1; an
//   empty pool ranks the allowed documents by their fuzzy score alone.
// - `top_n_phrase` multiplies the BM25 score of every matching document by
//   (b·(phrase_boost - 1) + 1), b the share of adjacent query-token pairs
//   that stand within `window` positions of each other in the document.
//
// Every result is a list of (document index, score), best first, at most n
// long. Pool entries are documents, not texts: a text that occurs at several
// positions of the corpus is ranked, and credited, at each of them. Counts
// such as 10·n and rrf_k + rank saturate instead of wrapping.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "algorithms/pattern_mask.hpp"
#include "bm25/bm25.hpp"

namespace search {

// A query text prepared for fuzzy scoring against many texts.
class FuzzyQuery {
public:
    explicit FuzzyQuery(std::string_view query);
    // The fuzzy score of the query and `text`. Not thread-safe (scratch).
    double score(std::string_view text);

private:
    std::string_view query_;
    bool ascii_;
    // An ASCII query of 1 to 64 bytes, prepared once: the LCS against each
    // ASCII text is then one bit-parallel pass.
    std::unique_ptr<algorithms::PatternMask64> pm_;
    std::vector<uint32_t> cps_;
    std::vector<uint32_t> scratch_;
};

double fuzzy_score(std::string_view a, std::string_view b);

std::vector<ScoredIndex> fuzzy_only(const Corpus& corpus, std::string_view query, uint64_t n);

std::vector<ScoredIndex> top_n_fuzzy(const BM25Core& index, std::string_view query, uint64_t n,
                                     uint64_t bm25_candidates, double fuzzy_weight);

std::vector<ScoredIndex> top_n_rrf(const BM25Core& index, std::string_view query, uint64_t n,
                                   uint64_t bm25_candidates, uint64_t rrf_k, const Mask* allowed);

// The share (0 to 1) of adjacent token pairs of `query` (term ids, kNoTerm
// for unknown tokens) that stand within `window` positions in a document
// whose token list, as term ids, is `doc`; one token: 1.0 when the document
// holds it; no token: 0.0.
double phrase_proximity_boost(std::span<const uint32_t> query, std::span<const uint32_t> doc, uint64_t window);

std::vector<ScoredIndex> top_n_phrase(const BM25Core& index, std::string_view query, uint64_t n, uint64_t window,
                                      double phrase_boost);

}  // namespace search
