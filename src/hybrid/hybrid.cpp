#include "hybrid/hybrid.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include <oneapi/tbb/enumerable_thread_specific.h>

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

// A candidate's score in one ranking and its candidate position. Best
// first: the higher score, then the earlier position; NaN scores last, among
// themselves by position. A strict total order, so any sort gives one result.
struct Ranked {
    double score;
    uint64_t pos;
};

// A function object, so that the sorts inline it.
struct Better {
    bool operator()(const Ranked& a, const Ranked& b) const noexcept {
        if (a.score > b.score) return true;
        if (a.score < b.score) return false;
        // Equal, or a NaN on either side.
        const bool an = std::isnan(a.score), bn = std::isnan(b.score);
        if (an != bn) return bn;
        return a.pos < b.pos;
    }
};
constexpr Better better{};

constexpr size_t kParallelSort = 20000;

// The stored length of a text of 2^32 - 1 code points or more: no bound.
constexpr uint32_t kLongText = std::numeric_limits<uint32_t>::max();

// Raises `floor` (the bits of a non-negative double, which order as the
// values do) to `value` if it is higher.
void raise_floor(std::atomic<uint64_t>& floor, double value) noexcept {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    uint64_t cur = floor.load(std::memory_order_relaxed);
    while (cur < bits && !floor.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
}

// The k best candidates by fuzzy score, in `better` order. With k below the
// candidate count, each worker keeps its own k best in a heap and publishes
// its k-th score, a lower bound of the overall k-th score; a text whose
// length alone caps its score below that bound is not scored at all. Only
// candidates that cannot be among the k best are skipped, so the result is
// that of scoring and sorting every candidate.
std::vector<Ranked> fuzzy_top(std::string_view query, const Corpus& docs, std::span<const uint32_t> lengths,
                              std::span<const uint64_t> cand, size_t k, size_t parallel_from) {
    const size_t nc = cand.size();
    std::vector<Ranked> top;
    if (k >= nc) {
        top.resize(nc);
        parallel::for_range(nc, 64, parallel_from, [&](size_t begin, size_t end) {
            FuzzyQuery fuzzy(query);  // per range: it keeps scratch space
            for (size_t c = begin; c < end; ++c) top[c] = Ranked{fuzzy.score(docs[cand[c]]), c};
        });
        parallel::sort(top.begin(), top.end(), better, kParallelSort);
        return top;
    }
    if (k == 0) return top;
    struct Local {
        std::optional<FuzzyQuery> fuzzy;
        std::vector<Ranked> heap;  // the worst kept entry at the front
        double floor = 0.0;
    };
    tbb::enumerable_thread_specific<Local> locals;
    std::atomic<uint64_t> shared_floor{0};
    parallel::for_range(nc, 256, parallel_from, [&](size_t begin, size_t end) {
        Local& l = locals.local();
        if (!l.fuzzy) l.fuzzy.emplace(query);
        FuzzyQuery& fuzzy = *l.fuzzy;
        std::vector<Ranked>& heap = l.heap;
        l.floor = std::max(l.floor, std::bit_cast<double>(shared_floor.load(std::memory_order_relaxed)));
        for (size_t c = begin; c < end; ++c) {
            const uint32_t length = lengths[cand[c]];
            if (l.floor > 0.0 && length != kLongText && fuzzy.bound(length) < l.floor) continue;
            const Ranked r{fuzzy.score(docs[cand[c]]), c};
            if (heap.size() < k) {
                heap.push_back(r);
                std::push_heap(heap.begin(), heap.end(), better);
                if (heap.size() < k) continue;
            } else if (better(r, heap.front())) {
                std::pop_heap(heap.begin(), heap.end(), better);
                heap.back() = r;
                std::push_heap(heap.begin(), heap.end(), better);
            } else {
                continue;
            }
            if (heap.front().score > l.floor) {
                l.floor = heap.front().score;
                raise_floor(shared_floor, l.floor);
            }
        }
    });
    for (Local& l : locals) top.insert(top.end(), l.heap.begin(), l.heap.end());
    std::sort(top.begin(), top.end(), better);
    if (top.size() > k) top.resize(k);
    return top;
}

}  // namespace

HybridIndex::HybridIndex(CorpusPtr corpus, std::optional<std::vector<float>> embeddings, size_t dim, double k1,
                         double b, parallel::Stop& stop)
    : has_vectors_(embeddings.has_value()), dim_(dim), k1_(k1), b_(b) {
    Params params;
    params.variant = Variant::okapi;
    params.k1 = k1;
    params.b = b;
    params.normalize = false;
    bm25_ = std::make_shared<const BM25Core>(std::move(corpus), params, stop);
    embeddings_ =
        std::make_shared<const std::vector<float>>(embeddings ? std::move(*embeddings) : std::vector<float>{});
    const Corpus& docs = bm25_->corpus();
    std::vector<uint32_t> lengths(docs.size());
    for (size_t d = 0; d < docs.size(); ++d)
        lengths[d] = static_cast<uint32_t>(std::min<size_t>(code_points(docs[d]), kLongText));
    lengths_ = std::make_shared<const std::vector<uint32_t>>(std::move(lengths));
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
    if (pool.empty() && nc > 20) {
        search_everything(q, cand, dense, out);
        return true;
    }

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
        dense::cosines(qv, q_norm, embeddings_->data(), dim_, cand, cos, dense::best_isa(), kParallelCandidates);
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

// The empty-pool case over more than 20 candidates. The order of equal
// scores among more than 20 entries is left open, and here every ranking
// puts them in candidate order: then the result does not depend on which
// candidates were never scored because they could not enter it, nor on how
// the work was split.
void HybridIndex::search_everything(const HybridQuery& q, std::span<const uint64_t> cand, bool dense,
                                    std::vector<ScoredIndex>& out) const {
    const Corpus& docs = corpus();
    const size_t nc = cand.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(q.n, nc));
    std::vector<Ranked> fused;
    if (!dense) {
        // The fused score is the fuzzy term alone, which falls with the fuzzy
        // rank: the first n of the fuzzy ranking are the result, unless the
        // terms at ranks n and n + 1 are equal (rrf_k near 2^53 or above),
        // when later candidates tie with the last one kept.
        if (n == 0) return;
        const bool head_decides = n < nc && rrf_term(q.rrf_k, n - 1) > rrf_term(q.rrf_k, n);
        const std::vector<Ranked> ranking =
            fuzzy_top(q.text, docs, *lengths_, cand, head_decides ? n : nc, kParallelCandidates);
        fused.resize(ranking.size());
        for (size_t j = 0; j < ranking.size(); ++j) fused[j] = Ranked{0.0 + rrf_term(q.rrf_k, j), ranking[j].pos};
    } else {
        const std::vector<Ranked> ranking = fuzzy_top(q.text, docs, *lengths_, cand, nc, kParallelCandidates);
        std::vector<double> sum(nc, 0.0);
        for (size_t j = 0; j < nc; ++j) sum[ranking[j].pos] += rrf_term(q.rrf_k, j);
        const float* qv = q.embedding->data();
        const float q_norm = dense::norm_or_one(qv, dim_);
        std::vector<float> cos(nc);
        dense::cosines(qv, q_norm, embeddings_->data(), dim_, cand, cos, dense::best_isa(), kParallelCandidates);
        std::vector<Ranked> by_cosine(nc);
        for (size_t c = 0; c < nc; ++c) by_cosine[c] = Ranked{static_cast<double>(cos[c]), c};
        parallel::sort(by_cosine.begin(), by_cosine.end(), better, kParallelSort);
        for (size_t k = 0; k < nc; ++k) sum[by_cosine[k].pos] += rrf_term(q.rrf_k, k);
        fused.resize(nc);
        for (size_t c = 0; c < nc; ++c) fused[c] = Ranked{sum[c], c};
    }
    const auto keep = fused.begin() + static_cast<std::ptrdiff_t>(std::min(n, fused.size()));
    std::partial_sort(fused.begin(), keep, fused.end(), better);
    fused.erase(keep, fused.end());
    out.resize(fused.size());
    for (size_t i = 0; i < fused.size(); ++i) out[i] = ScoredIndex{cand[fused[i].pos], fused[i].score};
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
    // The filter is read first: a malformed filter is reported before a
    // query vector of the wrong length, which the search itself refuses.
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

std::unique_ptr<Metadata> read_metadata(std::span<const std::string_view> texts, std::string& error,
                                        parallel::Stop& stop) {
    auto m = std::make_unique<Metadata>();
    m->roots.reserve(texts.size());
    parallel::Ticker tick(stop, 64);
    for (std::string_view t : texts) {
        tick();
        m->store.reserve_for(t.size(), stop);
        uint64_t root = 0;
        if (!m->store.parse(t, root, error)) return nullptr;
        m->roots.push_back(root);
    }
    m->store.finish();
    return m;
}

}  // namespace search
