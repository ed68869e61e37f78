// BM25 indexes: build, scoring, top-n selection and inspection. Plain C++.
//
// One `BM25Core` is an immutable inverted index over a shared `Corpus`. The
// four weighting schemes (`Variant`, one struct each in schemes.hpp) differ
// only in the inverse document frequency of a term and in the weight
// `tf_norm` of a term in a document, both fixed at build time; a document's
// score for a query is the sum, over the query's tokens in text order and
// once per occurrence, of idf(term) × tf_norm(term, document), started from
// -0.0. A token that is no term of the corpus, or a term the document lacks,
// adds +0.0.
//
//   scheme   idf                               tf_norm (L = dl·b/avgdl + (1 - b))
//   okapi    ln(((N - df) + 0.5)/(df + 0.5) + 1) tf(1 + k1)/(tf + L·k1)
//   l        ln((N + 1)/(df + 0.5))             c = tf/L: (δ + c)(1 + k1)/(δ + (c + k1))
//   plus     ln((N + 1)/df)                     tf(1 + k1)/(tf + L·k1) + δ
//   t        as okapi                           c = tf/L: c(k + 1)/(c + k), k the term's own k1
//
// BM25T's per-term k1 is (g - m)², with g = 1 when |k1 - 1| < ε and
// ln(k1)·k1/(k1 - 1) otherwise, and m the mean of ln(tf/L + 1) over the
// term's postings in document order.
//
// Layout. Terms live in one arena with an open-addressing table from text to
// term id; a term's idf is computed from its document frequency when needed. Each term has its postings: the documents holding it, ascending,
// with the term's count there (one byte; a count above 254 is kept in a side
// table); each document keeps its length. Weights are not stored: they are
// recomputed from (tf, L of the document) with the same operations as the
// build, so they are bit-identical, and the index stays about as small as the
// text it indexes. Positions are not
// stored either: the phrase boost re-tokenises the documents it boosts.
//
// Scoring walks the postings of the query's terms, never the documents that
// share no term with the query; top-n skips, once its heap is full, the
// documents whose terms cannot lift them above the smallest kept score
// (MaxScore, from each term's largest weight); the sums are formed per document in token
// order, so every score equals the per-document formula to the last bit,
// including the sign of zero. (When a weight can be negative or -0.0, which
// only odd parameters give, scoring falls back to the per-document loop.)
//
// Threads: a built index is only read; any number of threads may query it at
// once. Scoring a corpus of 10,000 documents or more runs on the worker pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel/stop.hpp"

#include "algorithms/score_order.hpp"
#include "bm25/corpus.hpp"
#include "bm25/schemes.hpp"

namespace search {

struct Params {
    Variant variant = Variant::okapi;
    double k1 = 1.5;
    double b = 0.75;
    double delta = 0.0;  // used by l and plus only
    bool normalize = false;  // tokeniser path: false plain, true segmenter
};

// An allowed mask: entry i nonzero allows document i; documents at or past
// the mask's end are allowed; entries past the corpus are ignored.
using Mask = std::span<const uint8_t>;

using algorithms::ScoredIndex;

// A query resolved against one index: its tokens in text order, each as a
// term id, or kNoTerm for a token that is no term of the corpus.
struct Query {
    std::vector<uint32_t> terms;
    bool empty() const noexcept { return terms.empty(); }
};

class BM25Core {
public:
    static constexpr uint32_t kNoTerm = UINT32_MAX;
    // Documents scored on the worker pool from this corpus size on.
    static constexpr size_t kParallelDocs = 10000;
    // Corpora above this size with n below it select through a bounded heap.
    static constexpr size_t kHeapDocs = 256;

    // Builds the index on the calling thread, polling `stop` between
    // documents. Throws std::bad_alloc or parallel::Stopped only.
    BM25Core(CorpusPtr corpus, const Params& params, parallel::Stop& stop = parallel::Stop::never());

    size_t num_docs() const noexcept { return corpus_->size(); }
    const Corpus& corpus() const noexcept { return *corpus_; }
    const CorpusPtr& shared_corpus() const noexcept { return corpus_; }
    const Params& params() const noexcept { return params_; }
    double avgdl() const noexcept { return avgdl_; }

    // Tokenises with the index's own path.
    std::vector<std::string> tokenise(std::string_view text) const;
    Query prepare(std::string_view text) const;
    Query prepare(const std::vector<std::string>& tokens) const;

    // Scores of every document, in corpus order (`out` holds num_docs()
    // entries). A query without tokens gives -0.0 everywhere.
    void scores(const Query& q, std::span<double> out, parallel::Stop& stop = parallel::Stop::never()) const;
    std::vector<double> get_scores(std::string_view query) const;

    // Sets the scores of documents the mask forbids to +0.0.
    static void apply_mask(std::span<double> scores, const Mask* mask) noexcept;

    // The documents with a positive score (after the mask), at most n, best
    // first: the score-descending order, ties as the selection leaves them
    // (a bounded min-heap over ascending documents when num_docs() > 256 and
    // n < num_docs(), else every candidate in document order). n of any size.
    std::vector<ScoredIndex> top_n(const Query& q, uint64_t n, const Mask* mask = nullptr) const;
    std::vector<ScoredIndex> top_n(std::string_view query, uint64_t n, const Mask* mask = nullptr) const {
        return top_n(prepare(query), n, mask);
    }
    // Every document with a positive score (after the mask), in ascending
    // document order, with its score.
    void for_each_candidate(const Query& q, const Mask* mask, const std::function<void(size_t, double)>& offer) const;

    // Inspection.
    size_t num_terms() const noexcept { return term_end_.size(); }
    std::string_view term(uint32_t id) const noexcept {
        const size_t begin = id == 0 ? 0 : term_end_[id - 1];
        return std::string_view(term_arena_.data() + begin, term_end_[id] - begin);
    }
    uint32_t find_term(std::string_view text) const noexcept;
    // Computed from the term's document frequency, as at build time.
    double idf(uint32_t id) const noexcept;
    // tf_norm of a term in a document; 0.0 when the document lacks it.
    double tf_norm(uint32_t term, size_t doc) const noexcept;
    // (term id, tf_norm) of each distinct term of a document, in order of
    // first occurrence.
    std::vector<std::pair<uint32_t, double>> document_vector(size_t doc) const;
    // One row per query token: (token, idf, tf_norm, their product).
    struct ExplainRow {
        std::string term;
        double idf, tf_norm, score;
    };
    std::vector<ExplainRow> explain(std::string_view query, size_t doc) const;

    // Bytes held by the index, the corpus excluded.
    size_t memory_bytes() const noexcept;

private:
    // Weight from (tf, document); the same operations as the build.
    double weight(uint32_t term, uint32_t tf, uint32_t doc) const noexcept;
    uint32_t tf_at(size_t posting) const noexcept;
    template <class F>
    void for_each_posting(uint32_t term, size_t begin_doc, size_t end_doc, F&& f) const;
    void score_range(const Query& q, size_t begin, size_t end, double* out) const;
    void score_range_exact(const Query& q, size_t begin, size_t end, double* out) const;
    // A cursor over the postings of one distinct query term.
    struct Cursor {
        const uint32_t* p;
        const uint32_t* end;
        uint32_t term;
        double idf;
        double bound;  // the term's largest contribution to a score
    };
    static constexpr size_t kMaxCursors = 16;
    static constexpr size_t kMaxMergeTokens = 64;
    bool open_cursors(const Query& q, Cursor* cur, size_t& n_cur, uint8_t* slot, size_t& n_tok) const;
    template <class Visit>
    void merge(Cursor* cur, size_t n_cur, const uint8_t* slot, size_t n_tok, Visit&& visit) const;
    template <class S, class Visit>
    void merge_as(Cursor* cur, size_t n_cur, const uint8_t* slot, size_t n_tok, Visit&& visit) const;
    template <class Emit>
    bool merge_positive(const Query& q, Emit&& emit) const;
    template <class Offer>
    void candidates(const Query& q, const Mask* mask, Offer&& offer) const;
    bool top_n_pruned(const Query& q, uint64_t n, const Mask* mask, std::vector<ScoredIndex>& out) const;
    uint32_t intern(std::string_view text);
    void rehash(size_t slots);

    CorpusPtr corpus_;
    Params params_;
    double avgdl_ = 1.0;
    bool exact_path_ = false;  // some weight has its sign bit set

    std::string term_arena_;
    std::vector<uint32_t> term_end_;  // end offset of each term in the arena
    std::vector<uint32_t> table_;     // open addressing: term id + 1, 0 empty
    std::vector<double> term_k1_;  // t only
    // The largest tf_norm of each term, rounded up to a float: a bound for
    // the pruning of top-n.
    std::vector<float> max_weight_;

    std::vector<uint64_t> post_begin_;  // postings of term t: [post_begin_[t], post_begin_[t+1])
    std::vector<uint32_t> post_doc_;
    std::vector<uint8_t> post_tf_;      // 255: look up in tf_overflow_
    std::vector<std::pair<uint64_t, uint32_t>> tf_overflow_;  // (posting, tf), ascending
    // L of a document: length_table_[doc_len_[d]], or length_norm_[d] when
    // some document has 2^16 tokens or more.
    double length_norm(size_t d) const noexcept {
        return doc_len_.empty() ? length_norm_[d] : length_table_[doc_len_[d]];
    }
    std::vector<uint16_t> doc_len_;
    std::vector<double> length_table_;
    std::vector<double> length_norm_;
};

}  // namespace search
