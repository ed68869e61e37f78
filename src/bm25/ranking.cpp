#include "bm25/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "algorithms/common.hpp"
#include "algorithms/lcs.hpp"
#include "bm25/select.hpp"
#include "bm25/tokenizer.hpp"

namespace search {
namespace {

bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

uint64_t pool_size(uint64_t bm25_candidates, uint64_t n) noexcept {
    return std::max(bm25_candidates, algorithms::sat_mul(uint64_t{10}, n));
}

// 1 / (k + rank) with the denominator formed as a saturating unsigned sum.
double rrf_term(uint64_t k, uint64_t rank) noexcept {
    return 1.0 / static_cast<double>(algorithms::sat_add(k, rank));
}

}  // namespace

// ---- fuzzy score ----

FuzzyQuery::FuzzyQuery(std::string_view query) : query_(query), ascii_(is_ascii(query)) {
    if (!ascii_) {
        decode_utf8(query, cps_);
    } else if (!query.empty() && query.size() <= 64) {
        pm_ = std::make_unique<algorithms::PatternMask64>(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(query.data()), query.size()));
    }
}

double FuzzyQuery::score(std::string_view text) {
    uint64_t d = 0, total = 0;
    if (ascii_ && is_ascii(text)) {
        const std::span<const uint8_t> a(reinterpret_cast<const uint8_t*>(query_.data()), query_.size());
        const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        total = a.size() + b.size();
        if (total == 0) return 1.0;
        d = pm_ ? total - 2 * algorithms::lcs_from_pm64(*pm_, a.size(), b) : algorithms::indel_distance(a, b);
    } else {
        if (ascii_ && cps_.empty() && !query_.empty()) decode_utf8(query_, cps_);
        decode_utf8(text, scratch_);
        const std::span<const uint32_t> a(cps_);
        const std::span<const uint32_t> b(scratch_);
        total = a.size() + b.size();
        if (total == 0) return 1.0;
        d = algorithms::indel_distance(a, b);
    }
    return 1.0 - static_cast<double>(d) / static_cast<double>(total);
}

double fuzzy_score(std::string_view a, std::string_view b) { return FuzzyQuery(a).score(b); }

std::vector<ScoredIndex> fuzzy_only(const Corpus& corpus, std::string_view query, uint64_t n) {
    FuzzyQuery fq(query);
    return select_best(n, corpus.size(), BM25Core::kHeapDocs, [&](auto&& offer) {
        for (size_t d = 0; d < corpus.size(); ++d) offer(d, fq.score(corpus[d]));
    });
}

// ---- fuzzy re-ranking ----

std::vector<ScoredIndex> top_n_fuzzy(const BM25Core& index, std::string_view query, uint64_t n,
                                     uint64_t bm25_candidates, double fuzzy_weight) {
    std::vector<ScoredIndex> pool = index.top_n(query, pool_size(bm25_candidates, n));
    if (pool.empty()) return fuzzy_only(index.corpus(), query, n);
    double max = 0.0, min = std::numeric_limits<double>::max();
    for (const ScoredIndex& e : pool) {
        max = std::max(max, e.score);
        min = std::min(min, e.score);
    }
    const double range = max - min > 1e-10 ? max - min : 1e-10;
    const double bm25_weight = 1.0 - fuzzy_weight;
    FuzzyQuery fq(query);
    for (ScoredIndex& e : pool) {
        const double f = fq.score(index.corpus()[e.index]);
        e.score = (e.score - min) / range * bm25_weight + f * fuzzy_weight;
    }
    algorithms::sort_by_score_desc(pool);
    if (pool.size() > n) pool.resize(static_cast<size_t>(n));
    return pool;
}

// ---- reciprocal rank fusion ----

std::vector<ScoredIndex> top_n_rrf(const BM25Core& index, std::string_view query, uint64_t n,
                                   uint64_t bm25_candidates, uint64_t rrf_k, const Mask* allowed) {
    const Corpus& corpus = index.corpus();
    const std::vector<ScoredIndex> pool = index.top_n(query, pool_size(bm25_candidates, n), allowed);
    // Candidates: the pool's documents, or every allowed document (a document
    // past the mask's end is not allowed here).
    std::vector<size_t> cand;
    if (!pool.empty()) {
        cand.reserve(pool.size());
        for (const ScoredIndex& e : pool) cand.push_back(e.index);
    } else {
        for (size_t d = 0; d < corpus.size(); ++d) {
            if (allowed == nullptr || (d < allowed->size() && (*allowed)[d])) cand.push_back(d);
        }
    }
    FuzzyQuery fq(query);
    if (pool.empty() && cand.size() > 20) {
        // Only the fuzzy ranking contributes, and 1/(rrf_k + rank) falls with
        // the rank: the result is the head of that ranking, which a partial
        // sort finds without ordering the whole corpus (ties among 21 or
        // more candidates have no defined order either way).
        std::vector<ScoredIndex> fuzzy(cand.size());
        for (size_t i = 0; i < cand.size(); ++i) fuzzy[i] = ScoredIndex{cand[i], fq.score(corpus[cand[i]])};
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, fuzzy.size()));
        std::partial_sort(fuzzy.begin(), fuzzy.begin() + static_cast<std::ptrdiff_t>(k), fuzzy.end(),
                          [](const ScoredIndex& a, const ScoredIndex& b) { return a.score > b.score; });
        fuzzy.resize(k);
        for (size_t j = 0; j < k; ++j) fuzzy[j].score = 0.0 + rrf_term(rrf_k, static_cast<uint64_t>(j) + 1);
        return fuzzy;
    }
    // Fused scores per candidate position; the pool holds each document
    // once, so a position stands for one document.
    std::vector<double> fused(cand.size(), 0.0);
    for (size_t i = 0; i < pool.size(); ++i) fused[i] += rrf_term(rrf_k, static_cast<uint64_t>(i) + 1);
    std::vector<ScoredIndex> fuzzy(cand.size());
    for (size_t i = 0; i < cand.size(); ++i) fuzzy[i] = ScoredIndex{i, fq.score(corpus[cand[i]])};
    algorithms::sort_by_score_desc(fuzzy);
    for (size_t j = 0; j < fuzzy.size(); ++j) fused[fuzzy[j].index] += rrf_term(rrf_k, static_cast<uint64_t>(j) + 1);
    std::vector<ScoredIndex> out(cand.size());
    for (size_t i = 0; i < cand.size(); ++i) out[i] = ScoredIndex{cand[i], fused[i]};
    algorithms::sort_by_score_desc(out);
    if (out.size() > n) out.resize(static_cast<size_t>(n));
    return out;
}

// ---- phrase proximity ----

namespace {

// Whether some p in a and q in b (both ascending) have |p - q| <= window: a
// linear merge that walks the nearest pairs only.
bool within(std::span<const uint32_t> a, std::span<const uint32_t> b, uint64_t window) noexcept {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const uint64_t p = a[i], q = b[j];
        if ((p > q ? p - q : q - p) <= window) return true;
        if (p < q) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

}  // namespace

double phrase_proximity_boost(std::span<const uint32_t> query, std::span<const uint32_t> doc, uint64_t window) {
    auto present = [&](uint32_t t) { return t != BM25Core::kNoTerm && std::find(doc.begin(), doc.end(), t) != doc.end(); };
    if (query.size() < 2) return query.size() == 1 && present(query[0]) ? 1.0 : 0.0;
    if (doc.empty()) return 0.0;
    // Positions of each distinct query term in the document.
    std::vector<uint32_t> distinct;
    for (uint32_t t : query) {
        if (t != BM25Core::kNoTerm && std::find(distinct.begin(), distinct.end(), t) == distinct.end()) {
            distinct.push_back(t);
        }
    }
    std::vector<std::vector<uint32_t>> positions(distinct.size());
    for (size_t p = 0; p < doc.size(); ++p) {
        auto it = std::find(distinct.begin(), distinct.end(), doc[p]);
        if (it != distinct.end()) positions[static_cast<size_t>(it - distinct.begin())].push_back(static_cast<uint32_t>(p));
    }
    auto slot = [&](uint32_t t) -> const std::vector<uint32_t>* {
        if (t == BM25Core::kNoTerm) return nullptr;
        const auto& v = positions[static_cast<size_t>(std::find(distinct.begin(), distinct.end(), t) - distinct.begin())];
        return v.empty() ? nullptr : &v;
    };
    uint64_t count = 0;
    for (size_t i = 0; i + 1 < query.size(); ++i) {
        const auto* a = slot(query[i]);
        const auto* b = slot(query[i + 1]);
        if (a != nullptr && b != nullptr && within(*a, *b, window)) ++count;
    }
    return static_cast<double>(count) / static_cast<double>(query.size() - 1);
}

std::vector<ScoredIndex> top_n_phrase(const BM25Core& index, std::string_view query, uint64_t n, uint64_t window,
                                      double phrase_boost) {
    const Query q = index.prepare(query);
    const double base = phrase_boost - 1.0;
    std::vector<ScoredIndex> boosted;
    if (n == 0) return boosted;
    index.for_each_candidate(q, nullptr, [&](size_t d, double s) { boosted.push_back(ScoredIndex{d, s}); });
    // A document with a positive score holds a query term, so a one-token
    // query boosts every such document fully; with no adjacent pair of known
    // terms nothing is boosted. Otherwise each document's token positions
    // come from tokenising it again (the index keeps no positions).
    bool any_pair = false;
    for (size_t i = 0; i + 1 < q.terms.size(); ++i) {
        any_pair = any_pair || (q.terms[i] != BM25Core::kNoTerm && q.terms[i + 1] != BM25Core::kNoTerm);
    }
    auto boost = [&](ScoredIndex& e) {
        double b = 0.0;
        if (q.terms.size() == 1) {
            b = 1.0;
        } else if (any_pair) {
            const Query doc = index.prepare(index.corpus()[e.index]);
            b = phrase_proximity_boost(q.terms, doc.terms, window);
        }
        e.score = (b * base + 1.0) * e.score;
    };
    if (!any_pair || n >= boosted.size() || !(phrase_boost >= 1.0) || !std::isfinite(phrase_boost)) {
        for (ScoredIndex& e : boosted) boost(e);
    } else {
        // With phrase_boost >= 1 a document's boosted score lies between its
        // BM25 score s and s × phrase_boost. Boosting in order of falling s,
        // once the n-th best boosted score so far exceeds what the next
        // document could reach, no remaining document can be among the first
        // n; they are left out before the final ordering. The kept documents
        // stay in index order, so ties among them come out as they would.
        std::vector<ScoredIndex> by_score = boosted;
        std::sort(by_score.begin(), by_score.end(), [](const ScoredIndex& x, const ScoredIndex& y) {
            return x.score > y.score || (x.score == y.score && x.index < y.index);
        });
        std::vector<double> best;  // min-heap of the n best boosted scores
        std::vector<ScoredIndex> kept;
        for (ScoredIndex e : by_score) {
            if (best.size() == n && e.score * phrase_boost * (1.0 + 1e-12) < best.front()) break;
            boost(e);
            kept.push_back(e);
            if (best.size() < n) {
                best.push_back(e.score);
                std::push_heap(best.begin(), best.end(), std::greater<double>());
            } else if (e.score > best.front()) {
                std::pop_heap(best.begin(), best.end(), std::greater<double>());
                best.back() = e.score;
                std::push_heap(best.begin(), best.end(), std::greater<double>());
            }
        }
        std::sort(kept.begin(), kept.end(), [](const ScoredIndex& x, const ScoredIndex& y) { return x.index < y.index; });
        boosted = std::move(kept);
    }
    algorithms::sort_by_score_desc(boosted);
    if (boosted.size() > n) boosted.resize(static_cast<size_t>(n));
    return boosted;
}

}  // namespace search
