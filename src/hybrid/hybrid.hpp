// The hybrid search index: one corpus ranked three ways and fused by
// reciprocal rank. Plain C++.
//
// A query is answered over candidates: the documents of the BM25 top list
// (the pool, max(bm25_candidates, 10·n) documents with a positive score,
// after the allowed mask), or, when that list is empty, every allowed
// document. Each candidate is ranked three times:
//   - BM25: its place in the pool;
//   - fuzzy: by the Indel similarity of the raw query and the raw text;
//   - dense: by the cosine of the query vector and the document's embedding
//     (only when both exist).
// A candidate's fused score adds 1/(rrf_k + rank) for each ranking it has a
// rank in (ranks from 1; BM25 first, then fuzzy, then dense), so only ranks
// meet and the three score scales never do. Candidates carry their document
// index throughout: two documents with the same text are two candidates,
// each scored with its own embedding and metadata.
//
// The index shares its corpus with the BM25 core inside it: the texts are
// stored once. Embeddings are one contiguous block of 32-bit floats.
// Metadata, when set, is one JSON value per document in one compact store.
//
// Threads: searches only read the index. Fuzzy scores and cosines of more
// than 2,000 candidates, BM25 scoring of 10,000 documents or more and filter
// masks of 5,000 documents or more run on the worker pool.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bm25/bm25.hpp"
#include "hybrid/filter.hpp"
#include "hybrid/json_store.hpp"
#include "hybrid/sort_keys.hpp"

namespace search {

// One JSON value per document.
struct Metadata {
    json::Store store{true};
    std::vector<uint64_t> roots;  // node of document i's value
};

struct HybridQuery {
    std::string_view text;
    const std::vector<float>* embedding = nullptr;  // none when null
    uint64_t n = 5;
    uint64_t rrf_k = 60;
    uint64_t bm25_candidates = 100;
    const std::vector<uint8_t>* allowed = nullptr;  // none when null
};

class HybridIndex {
public:
    static constexpr size_t kParallelCandidates = 2001;  // more than 2,000

    // `embeddings`: one row per document, all of length `dim` (checked by
    // the caller), or none.
    // The BM25 part polls `stop` while it builds (see BM25Core).
    HybridIndex(CorpusPtr corpus, std::optional<std::vector<float>> embeddings, size_t dim, double k1, double b,
                parallel::Stop& stop = parallel::Stop::never());
    // A copy shares its parts with the original, at once and whatever their
    // size: no part changes after the build, and new metadata replaces the
    // old whole.
    HybridIndex(const HybridIndex&) = default;

    size_t num_docs() const noexcept { return bm25_->num_docs(); }
    const Corpus& corpus() const noexcept { return bm25_->corpus(); }
    bool has_vectors() const noexcept { return has_vectors_; }
    size_t dim() const noexcept { return dim_; }
    const std::vector<float>& embeddings() const noexcept { return *embeddings_; }
    double k1() const noexcept { return k1_; }
    double b() const noexcept { return b_; }
    const BM25Core& bm25() const noexcept { return *bm25_; }

    bool has_metadata() const noexcept { return metadata_ != nullptr; }
    const Metadata* metadata() const noexcept { return metadata_.get(); }
    void set_metadata(std::shared_ptr<const Metadata> m) noexcept { metadata_ = std::move(m); }

    // The fused ranking: (document, fused score), best first, at most n.
    // Fails (false, with the message in `error`) only for a query vector
    // whose length differs from `dim`, before any work.
    bool search(const HybridQuery& q, std::vector<ScoredIndex>& out, std::string& error) const;

    // The filter mask over the metadata documents.
    std::vector<uint8_t> filter_mask(const FilterNode& f, size_t parallel_from = kMaskParallelFrom) const;

    // Filter (when given and metadata is present), search for 10·n rows,
    // order them by the sort keys (when given and metadata is present), keep n.
    bool search_filtered_sorted(const HybridQuery& q, const std::string* filter_json,
                                std::span<const SortKey> sort_keys, std::vector<ScoredIndex>& out,
                                std::string& error) const;

private:
    void search_everything(const HybridQuery& q, std::span<const uint64_t> cand, bool dense,
                           std::vector<ScoredIndex>& out) const;

    std::shared_ptr<const BM25Core> bm25_;
    std::shared_ptr<const std::vector<float>> embeddings_;
    // Length of every document in code points (saturated at 2^32 - 1): the
    // empty-pool case skips texts whose length alone keeps them out.
    std::shared_ptr<const std::vector<uint32_t>> lengths_;
    bool has_vectors_;
    size_t dim_;
    double k1_, b_;
    std::shared_ptr<const Metadata> metadata_;
};

// Reads one JSON text per document into a new metadata store; on the first
// text that does not read, returns null with the reader's message.
std::unique_ptr<Metadata> read_metadata(std::span<const std::string_view> texts, std::string& error,
                                        parallel::Stop& stop = parallel::Stop::never());

}  // namespace search
