// The join written as plainly as its definition: one source element at a
// time, fresh per-target arrays for each, a merge for every sparse dot
// product, a scalar loop for every dense one and a full sort of every
// ranking. Slow, single-threaded, and the yardstick of the parallel engine.
#include <algorithm>
#include <cmath>

#include "algorithms/score_order.hpp"
#include "bm25/ranking.hpp"
#include "bm25/schemes.hpp"
#include "bm25/tokenizer.hpp"
#include "join_reference.hpp"

namespace join {

// Each target's text is tokenised once and per-term postings are collected. Targets are visited in
// ascending order, so every term's list stays in ascending target order, and a target with no text
// still counts in the document count and lowers the average length.
ReferenceTextIndex reference_text_index(const std::vector<JoinElement>& targets, const Settings& s) {
    const double k1 = s.bm25_k1;
    const double b = s.bm25_b;
    struct Count {
        uint32_t target;
        uint32_t tf;
    };
    std::map<std::string, std::vector<Count>> counts;
    std::vector<uint32_t> doc_len(targets.size(), 0);
    uint64_t total = 0;
    for (size_t d = 0; d < targets.size(); ++d) {
        if (!targets[d].text) continue;
        std::vector<std::string> tokens;
        search::tokenise_plain(*targets[d].text, tokens);
        doc_len[d] = static_cast<uint32_t>(tokens.size());
        total += tokens.size();
        for (const std::string& tok : tokens) {
            std::vector<Count>& c = counts[tok];
            // A repeated token in the current target can only be the last entry of its list, so
            // one comparison merges it. For example, "a b a" in target 3 gives a: {3,2} and b:
            // {3,1}.
            if (!c.empty() && c.back().target == d) {
                ++c.back().tf;
            } else {
                c.push_back(Count{static_cast<uint32_t>(d), 1});
            }
        }
    }
    ReferenceTextIndex index;
    // If counts is not empty, at least one token was seen, so total > 0 and avgdl below is never a
    // division by zero or a zero divisor in norm.
    if (counts.empty()) return index;
    const double n_docs = static_cast<double>(targets.size());
    const double avgdl = static_cast<double>(total) / n_docs;
    // Length normalisation is len·b/avgdl + (1 − b). For example, with b = 0.75, a length of 10
    // and avgdl = 5, this gives 1.5 + 0.25 = 1.75. With b = 0 it is always 1.
    auto norm = [&](uint32_t d) { return ((static_cast<double>(doc_len[d]) * b) / avgdl) + (1.0 - b); };
    search::with_scheme(search::variant_named(s.bm25_variant), [&](auto sc) {
        using S = decltype(sc);
        for (const auto& [term, c] : counts) {
            const double df = static_cast<double>(c.size());
            ReferenceTerm& t = index[term];
            // The +1 inside the log keeps idf positive even when a term is in more than half the
            // targets. For example, with N = 4 and df = 1, ln(3.5/1.5 + 1) ≈ 1.204.
            t.idf = static_cast<float>(std::log(((n_docs - df) + 0.5) / (df + 0.5) + 1.0));
            double kt = 0.0;
            // Only schemes flagged per_term_k1 get a term-specific k, derived from the mean of
            // log(tf/norm + 1) over the term's postings. For other schemes kt stays 0.
            if constexpr (S::per_term_k1) {
                double sum = 0.0;
                for (const Count& x : c) sum += std::log(static_cast<double>(x.tf) / norm(x.target) + 1.0);
                kt = search::scheme::T::term_k1(search::scheme::T::gain(k1), sum / df);
            }
            for (const Count& x : c) {
                const double w = S::weight(static_cast<double>(x.tf), norm(x.target), k1, S::default_delta, kt);
                t.postings.push_back(Posting{x.target, static_cast<float>(w)});
            }
        }
        return 0;
    });
    return index;
}

namespace {

using algorithms::ScoredIndex;

// These are borrowed references shared by every source element. index is null when no text index
// was built, which switches off the text channel and the sparse fallback.
struct Ctx {
    const Settings& s;
    const std::vector<JoinElement>& tgt;
    const ReferenceTextIndex* index;
};

// idf·weight of every token in token order, f32 multiply then f32 add; a
// target listed once, when first reached.
void score_all(const ReferenceTextIndex& index, const std::vector<std::string>& tokens, Bm25Index::Scratch& bm) {
    // Scores are summed as float in token order, so a query token repeated twice adds its postings
    // twice. Fixing this order fixes the float rounding.
    for (const std::string& tok : tokens) {
        auto it = index.find(tok);
        if (it == index.end()) continue;
        for (const Posting& p : it->second.postings) {
            if (!bm.flags[p.target]) {
                bm.flags[p.target] = 1;
                bm.touched.push_back(p.target);
            }
            const float contribution = it->second.idf * p.weight;
            bm.values[p.target] = bm.values[p.target] + contribution;
        }
    }
}

// Fresh N-sized arrays per source element: raw keeps each channel's own score, and rrf keeps its
// reciprocal-rank sums. Channel 0 is text, 1 is sparse and 2 is dense.
std::vector<JoinRow> one_element(const Ctx& c, const JoinElement& src, uint64_t p, const std::string& src_name,
                                 const std::string& tgt_name, uint64_t n, bool has_cutoff, double cutoff) {
    const size_t N = c.tgt.size();
    const Settings& s = c.s;
    std::vector<double> rrf[3] = {std::vector<double>(N), std::vector<double>(N), std::vector<double>(N)};
    std::vector<double> raw[3] = {std::vector<double>(N), std::vector<double>(N), std::vector<double>(N)};
    std::vector<uint8_t> flag(N, 0);
    std::vector<uint32_t> touched;
    auto mark = [&](uint64_t t) {
        if (!flag[t]) {
            flag[t] = 1;
            touched.push_back(static_cast<uint32_t>(t));
        }
    };
    Bm25Index::Scratch bm;
    bm.resize(N);
    // The values and flags of touched targets are reset after reading, so the same scratch gives a
    // correct second call in the sparse fallback. Hits come out in first-touched order.
    auto bm25_hits = [&]() {
        std::vector<std::string> tokens;
        search::tokenise_plain(*src.text, tokens);
        score_all(*c.index, tokens, bm);
        std::vector<ScoredIndex> hits;
        for (uint32_t t : bm.touched) {
            hits.push_back({t, static_cast<double>(bm.values[t])});
            bm.values[t] = 0.0f;
            bm.flags[t] = 0;
        }
        bm.touched.clear();
        return hits;
    };

    bool active[3] = {false, false, false};
    // Every BM25 hit is ranked and marked, but only the top bm25_candidates get a fuzzy score. A
    // hit outside that set keeps raw text score 0 and one RRF term. For example, a target ranked
    // 1st by BM25 and 2nd by fuzzy gets rrf_term(k,1) + rrf_term(k,2).
    if (s.text_weight > 0.0 && c.index != nullptr && src.text) {
        active[0] = true;
        std::vector<ScoredIndex> hits = bm25_hits();
        algorithms::sort_by_score_desc(hits);
        const uint64_t m = std::min<uint64_t>(hits.size(), s.bm25_candidates);
        std::vector<ScoredIndex> fuzzy;
        for (uint64_t i = 0; i < m; ++i) {
            const uint64_t t = hits[i].index;
            const double f = c.tgt[t].text ? search::fuzzy_score(*src.text, *c.tgt[t].text) : 0.0;
            raw[0][t] = f;
            fuzzy.push_back({t, f});
        }
        algorithms::sort_by_score_desc(fuzzy);
        for (size_t r = 0; r < hits.size(); ++r) {
            rrf[0][hits[r].index] += rrf_term(s.rrf_k, r + 1);
            mark(hits[r].index);
        }
        for (size_t r = 0; r < fuzzy.size(); ++r) rrf[0][fuzzy[r].index] += rrf_term(s.rrf_k, r + 1);
    }
    // A source with a sparse vector uses it. Otherwise, with source text and a text index, BM25
    // scores stand in for sparse scores. Either way the channel is active even if it finds no
    // hits.
    if (s.sparse_weight > 0.0) {
        std::vector<ScoredIndex> list;
        if (src.sparse) {
            active[1] = true;
            const std::vector<SparseEntry>& a = *src.sparse;
            for (size_t t = 0; t < N; ++t) {
                if (!c.tgt[t].sparse) continue;
                const std::vector<SparseEntry>& b = *c.tgt[t].sparse;
                // The merge advances the side with the smaller token_id, so both lists must be
                // sorted ascending by token_id, or shared tokens are missed.
                if (a.empty() || b.empty()) continue;
                float dot = 0.0f;
                size_t i = 0, j = 0;
                while (i < a.size() && j < b.size()) {
                    if (a[i].token_id == b[j].token_id) {
                        const float prod = a[i].weight * b[j].weight;
                        dot = dot + prod;
                        ++i;
                        ++j;
                    } else if (a[i].token_id < b[j].token_id) {
                        ++i;
                    } else {
                        ++j;
                    }
                }
                // Only a positive dot product makes a hit. Targets with zero or negative overlap
                // are neither marked nor ranked.
                if (dot > 0.0f) {
                    raw[1][t] = dot;
                    mark(t);
                    list.push_back({t, static_cast<double>(dot)});
                }
            }
        } else if (c.index != nullptr && src.text) {
            active[1] = true;
            for (const ScoredIndex& h : bm25_hits()) {
                raw[1][h.index] = h.score;
                mark(h.index);
                list.push_back(h);
            }
        }
        if (active[1]) {
            algorithms::sort_by_score_desc(list);
            for (size_t r = 0; r < list.size(); ++r) rrf[1][list[r].index] += rrf_term(s.rrf_k, r + 1);
        }
    }
    // Every target with a dense vector is a hit, including negative products. Vectors of different
    // lengths are compared over the shorter length.
    if (s.dense_weight > 0.0 && src.dense) {
        active[2] = true;
        const std::vector<float>& a = *src.dense;
        std::vector<ScoredIndex> list;
        for (size_t t = 0; t < N; ++t) {
            if (!c.tgt[t].dense) continue;
            const std::vector<float>& b = *c.tgt[t].dense;
            const size_t len = std::min(a.size(), b.size());
            // −0.0 is the identity of float addition, so a zero-length product stays −0.0.
            float dot = -0.0f;
            for (size_t k = 0; k < len; ++k) {
                const float prod = a[k] * b[k];
                dot = dot + prod;
            }
            raw[2][t] = dot;
            mark(t);
            list.push_back({t, static_cast<double>(dot)});
        }
        algorithms::sort_by_score_desc(list);
        for (size_t r = 0; r < list.size(); ++r) rrf[2][list[r].index] += rrf_term(s.rrf_k, r + 1);
    }

    // With one active channel its raw score is used as is. With several, the RRF sums are weighted
    // and divided by the total weight of the active channels, floored at 1e-10. For example,
    // weights 1 and 1 with rank 1 in both give rrf_term(k,1).
    const double weight[3] = {s.text_weight, s.sparse_weight, s.dense_weight};
    int channels = 0;
    double w_sum = 0.0;
    for (int ch = 0; ch < 3; ++ch) {
        if (active[ch]) {
            ++channels;
            w_sum += weight[ch];
        }
    }
    const double divisor = w_sum > 1e-10 ? w_sum : 1e-10;
    std::vector<ScoredIndex> result;
    for (uint32_t t : touched) {
        double score = 0.0;
        if (channels == 1) {
            for (int ch = 0; ch < 3; ++ch) {
                if (active[ch]) score = raw[ch][t];
            }
        } else {
            double sum = 0.0;
            for (int ch = 0; ch < 3; ++ch) {
                if (active[ch]) sum += rrf[ch][t] * weight[ch];
            }
            score = sum / divisor;
        }
        // Written as a negation so that a NaN score, or a NaN cutoff, drops the row.
        if (has_cutoff && !(score >= cutoff)) continue;
        result.push_back({t, score});
    }
    algorithms::sort_by_score_desc(result);
    // Truncation happens first, then padding with unmarked targets at score 0 in ascending index,
    // only when no positive cutoff applies. A target marked but cut off by the cutoff is never
    // padded back.
    if (result.size() > n) result.resize(static_cast<size_t>(n));
    if ((!has_cutoff || cutoff <= 0.0) && result.size() < n) {
        for (size_t t = 0; t < N && result.size() < n; ++t) {
            if (!flag[t]) result.push_back({t, 0.0});
        }
    }
    std::vector<JoinRow> rows;
    for (const ScoredIndex& r : result) {
        JoinRow row;
        row.src_array = src_name;
        row.src_idx = p;
        row.src_text = src.text;
        row.tgt_array = tgt_name;
        row.tgt_idx = r.index;
        row.tgt_text = c.tgt[r.index].text;
        row.score = r.score;
        // Per-channel scores are set only for active channels. The other fields keep JoinRow's
        // defaults.
        if (active[0]) row.text_score = raw[0][r.index];
        if (active[1]) row.sparse_score = raw[1][r.index];
        if (active[2]) row.dense_score = raw[2][r.index];
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::vector<JoinRow> join_arrays_reference(const Settings& s, const std::string& src_name,
                                           const std::vector<JoinElement>& src, const std::string& tgt_name,
                                           const std::vector<JoinElement>& tgt, uint64_t n,
                                           std::optional<double> score_cutoff) {
    // A NaN cutoff fails every score (score >= NaN is false) and does not
    // qualify for zero-score padding (NaN <= 0.0 is false): no rows.
    const bool has_cutoff = score_cutoff.has_value();
    // When there is no cutoff the value is never read, because has_cutoff guards every use.
    const double cutoff = has_cutoff ? *score_cutoff : 0.0;
    std::optional<ReferenceTextIndex> index;
    // The index is built once for all source elements. When it is not built, every element's text
    // channel and sparse fallback stay off.
    if (wants_text_index(s, src, tgt)) index = reference_text_index(tgt, s);
    const Ctx c{s, tgt, index ? &*index : nullptr};
    std::vector<JoinRow> rows;
    // Rows are concatenated in source order, each element's rows already sorted by descending
    // score.
    for (size_t p = 0; p < src.size(); ++p) {
        std::vector<JoinRow> r = one_element(c, src[p], p, src_name, tgt_name, n, has_cutoff, cutoff);
        for (JoinRow& row : r) rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace join
