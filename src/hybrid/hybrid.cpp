#include "hybrid/hybrid.hpp"

#include <algorithm>

#include "algorithms/common.hpp"
#include "bm25/ranking.hpp"
#include "hybrid/dense.hpp"
#include "parallel/pool.hpp"

namespace search {
namespace {

// 1 / (rrf_k + 1 + position), the sum saturating rather than wrapping.
double rrf_term(uint64_t rrf_k, size_t position) noexcept {
    const uint64_t denominator = algorithms::sat_add(algorithms::sat_add(rrf_k, 1), position);
    return 1.0 / static_cast<double>(denominator);
}

}  // namespace

HybridIndex::HybridIndex(CorpusPtr corpus, std::optional<std::vector<float>> embeddings, size_t dim, double k1,
                         double b)
    : has_vectors_(embeddings.has_value()), dim_(dim), k1_(k1), b_(b) {
    Params params;
    params.variant = Variant::okapi;
    params.k1 = k1;
    params.b = b;
    params.normalize = false;
    bm25_ = std::make_shared<const BM25Core>(std::move(corpus), params);
    if (embeddings) embeddings_ = std::move(*embeddings);
}

bool HybridIndex::search(const HybridQuery& q, std::vector<ScoredIndex>& out, std::string& error) const {
    out.clear();
    const bool dense = has_vectors_ && q.embedding != nullptr;
    if (dense && q.embedding->size() != dim_) {
        error = "query_embedding has " + std::to_string(q.embedding->size()) + " dims, expected " +
                std::to_string(dim_);
        return false;
    }
    const Corpus& docs = corpus();
    const size_t n_docs = docs.size();

    // Candidates: the BM25 pool, or every allowed document when it is empty.
    const uint64_t pool_size = std::max(q.bm25_candidates, algorithms::sat_mul(10, q.n));
    const Mask mask = q.allowed ? Mask(*q.allowed) : Mask();
    const std::vector<ScoredIndex> pool = bm25_->top_n(q.text, pool_size, q.allowed ? &mask : nullptr);
    std::vector<uint64_t> cand;
    if (!pool.empty()) {
        cand.reserve(pool.size());
        for (const ScoredIndex& e : pool) cand.push_back(e.index);
    } else {
        for (size_t d = 0; d < n_docs; ++d)
            if (!q.allowed || (d < q.allowed->size() && (*q.allowed)[d])) cand.push_back(d);
    }
    const size_t nc = cand.size();

    // Fused scores per candidate position: every candidate is a distinct
    // document, and each ranking gives it exactly one rank.
    std::vector<double> fused(nc, 0.0);
    for (size_t i = 0; i < pool.size(); ++i) fused[i] += rrf_term(q.rrf_k, i);

    // Rankings below hold candidate positions as their index.
    std::vector<ScoredIndex> ranking(nc);
    parallel::for_range(nc, 64, kParallelCandidates, [&](size_t begin, size_t end) {
        FuzzyQuery fuzzy(q.text);  // per worker: it keeps scratch space
        for (size_t c = begin; c < end; ++c) ranking[c] = ScoredIndex{c, fuzzy.score(docs[cand[c]])};
    });
    algorithms::sort_by_score_desc(ranking);
    for (size_t j = 0; j < nc; ++j) fused[ranking[j].index] += rrf_term(q.rrf_k, j);

    if (dense) {
        const float* qv = q.embedding->data();
        const float q_norm = dense::norm_or_one(qv, dim_);
        std::vector<float> cos(nc);
        dense::cosines(qv, q_norm, embeddings_.data(), dim_, cand, cos, dense::best_isa(), kParallelCandidates);
        // Widening to double keeps the order of the 32-bit cosines exactly.
        for (size_t c = 0; c < nc; ++c) ranking[c] = ScoredIndex{c, static_cast<double>(cos[c])};
        algorithms::sort_by_score_desc(ranking);
        for (size_t k = 0; k < nc; ++k) fused[ranking[k].index] += rrf_term(q.rrf_k, k);
    }

    out.resize(nc);
    for (size_t c = 0; c < nc; ++c) out[c] = ScoredIndex{cand[c], fused[c]};
    algorithms::sort_by_score_desc(out);
    if (out.size() > q.n) out.resize(static_cast<size_t>(q.n));
    return true;
}

std::vector<uint8_t> HybridIndex::filter_mask(const FilterNode& f, size_t parallel_from) const {
    std::vector<uint8_t> mask(metadata_->roots.size());
    evaluate_mask(f, metadata_->store, metadata_->roots, mask, parallel_from);
    return mask;
}

bool HybridIndex::search_filtered_sorted(const HybridQuery& q, const std::string* filter_json,
                                         std::span<const SortKey> sort_keys, std::vector<ScoredIndex>& out,
                                         std::string& error) const {
    out.clear();
    if (has_vectors_ && q.embedding != nullptr && q.embedding->size() != dim_) {
        error = "query_embedding has " + std::to_string(q.embedding->size()) + " dims, expected " +
                std::to_string(dim_);
        return false;
    }
    std::vector<uint8_t> mask;
    const bool masked = filter_json != nullptr && metadata_ != nullptr;
    if (masked) {
        Filter filter;
        if (!parse_filter(*filter_json, filter, error)) {
            error = "Failed to parse filter JSON: " + error;
            return false;
        }
        mask = filter_mask(*filter.root);
    }
    HybridQuery inner = q;
    inner.n = algorithms::sat_mul(10, q.n);
    inner.allowed = masked ? &mask : nullptr;
    if (!search(inner, out, error)) return false;
    if (!sort_keys.empty() && metadata_ != nullptr && out.size() >= 2) {
        std::vector<uint64_t> row_docs(out.size());
        for (size_t r = 0; r < out.size(); ++r) row_docs[r] = metadata_->roots[out[r].index];
        const std::vector<size_t> order = sort_rows(metadata_->store, row_docs, sort_keys);
        std::vector<ScoredIndex> sorted(out.size());
        for (size_t r = 0; r < order.size(); ++r) sorted[r] = out[order[r]];
        out.swap(sorted);
    }
    if (out.size() > q.n) out.resize(static_cast<size_t>(q.n));
    return true;
}

std::unique_ptr<Metadata> read_metadata(std::span<const std::string_view> texts, std::string& error) {
    auto m = std::make_unique<Metadata>();
    m->roots.reserve(texts.size());
    for (std::string_view t : texts) {
        uint64_t root = 0;
        if (!m->store.parse(t, root, error)) return nullptr;
        m->roots.push_back(root);
    }
    m->store.finish();
    return m;
}

}  // namespace search
