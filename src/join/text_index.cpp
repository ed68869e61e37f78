// The join's per-pair BM25 index and the small shared pieces of both engines.
//
// All formulas run in f64; only the stored IDF and term weights are rounded
// to f32, and queries accumulate in f32 (a multiply, then a separate add).
// BM25T gives every term its own k1: with g = (k1/(k1-1))·ln(k1) (1.0 when
// k1 is 1 within an epsilon) and m(t) the mean of ln(tf/L(d) + 1) over the
// targets holding t, k_t = (g - m(t))², used as it is.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bm25/schemes.hpp"
#include "bm25/tokenizer.hpp"
#include "join/engine.hpp"

namespace join {

void sort_sparse(std::vector<SparseEntry>& v) {
    const size_t n = v.size();
    if (n < 2) return;
    if (n <= 20) {
        for (size_t i = 1; i < n; ++i) {
            const SparseEntry x = v[i];
            size_t j = i;
            while (j > 0 && v[j - 1].token_id > x.token_id) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = x;
        }
        return;
    }
    std::sort(v.begin(), v.end(), [](const SparseEntry& a, const SparseEntry& b) { return a.token_id < b.token_id; });
}

double rrf_term(uint64_t rrf_k, uint64_t rank) noexcept {
    uint64_t d = rrf_k + rank;
    if (d < rrf_k) d = std::numeric_limits<uint64_t>::max();
    return 1.0 / static_cast<double>(d);
}

bool wants_text_index(const Settings& s, const std::vector<JoinElement>& src, const std::vector<JoinElement>& tgt) {
    if (!(s.text_weight > 0.0 || s.sparse_weight > 0.0)) return false;
    auto has_text = [](const std::vector<JoinElement>& v) {
        return std::any_of(v.begin(), v.end(), [](const JoinElement& e) { return e.text.has_value(); });
    };
    return has_text(src) && has_text(tgt);
}

namespace {

struct Count {
    uint32_t target;
    uint32_t tf;
};

}  // namespace

Bm25Index::Bm25Index(const std::vector<JoinElement>& targets, const Settings& s) {
    const double k1 = s.bm25_k1;
    const double b = s.bm25_b;
    const search::Variant variant = search::variant_named(s.bm25_variant);

    // Counts per term, targets ascending; the token count of each target.
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::vector<Count>> counts;
    std::vector<std::string> names;
    std::vector<uint32_t> doc_len(targets.size(), 0);
    uint64_t total = 0;
    std::vector<std::string> tokens;
    for (size_t d = 0; d < targets.size(); ++d) {
        const JoinElement& e = targets[d];
        if (!e.text) continue;
        tokens.clear();
        search::tokenise_plain(*e.text, tokens);
        doc_len[d] = static_cast<uint32_t>(std::min<size_t>(tokens.size(), std::numeric_limits<uint32_t>::max()));
        total += tokens.size();
        for (std::string& tok : tokens) {
            auto [it, fresh] = ids.try_emplace(tok, static_cast<uint32_t>(counts.size()));
            if (fresh) {
                counts.emplace_back();
                names.push_back(std::move(tok));
            }
            std::vector<Count>& c = counts[it->second];
            if (!c.empty() && c.back().target == d) {
                ++c.back().tf;
            } else {
                c.push_back(Count{static_cast<uint32_t>(d), 1});
            }
        }
    }
    if (counts.empty()) return;

    const double n_docs = static_cast<double>(targets.size());
    const double avgdl = static_cast<double>(total) / n_docs;
    auto norm = [&](uint32_t d) { return ((static_cast<double>(doc_len[d]) * b) / avgdl) + (1.0 - b); };

    // The IDF is always Okapi's; the weight is the scheme's, with its
    // default delta.
    search::with_scheme(variant, [&](auto sc) {
        using S = decltype(sc);
        const double delta = S::default_delta;
        const double gain = S::per_term_k1 ? search::scheme::T::gain(k1) : 1.0;
        terms_.reserve(counts.size());
        for (size_t id = 0; id < counts.size(); ++id) {
            const std::vector<Count>& c = counts[id];
            const double df = static_cast<double>(c.size());
            Term term;
            term.idf = static_cast<float>(search::scheme::Okapi::idf(n_docs, df));
            term.postings.reserve(c.size());
            double kt = 0.0;
            if constexpr (S::per_term_k1) {
                double sum = 0.0;
                for (const Count& x : c) sum += std::log(static_cast<double>(x.tf) / norm(x.target) + 1.0);
                kt = search::scheme::T::term_k1(gain, sum / df);
            }
            for (const Count& x : c) {
                const double w = S::weight(static_cast<double>(x.tf), norm(x.target), k1, delta, kt);
                term.postings.push_back(Posting{x.target, static_cast<float>(w)});
            }
            terms_.emplace(std::move(names[id]), std::move(term));
        }
        return 0;
    });
}

void Bm25Index::score_all(const std::vector<std::string>& tokens, Scratch& scratch) const {
    float* values = scratch.values.data();
    uint8_t* flags = scratch.flags.data();
    for (const std::string& tok : tokens) {
        const Term* term = find(tok);
        if (term == nullptr) continue;
        const float idf = term->idf;
        for (const Posting& p : term->postings) {
            if (!flags[p.target]) {
                flags[p.target] = 1;
                scratch.touched.push_back(p.target);
            }
            const float contribution = idf * p.weight;
            values[p.target] = values[p.target] + contribution;
        }
    }
}

}  // namespace join
