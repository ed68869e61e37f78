// The join's per-pair BM25 index and the small shared pieces of both engines.
//
// All formulas run in f64; only the stored IDF and term weights are rounded
// to f32, and queries accumulate in f32 (a multiply, then a separate add).
// BM25T gives every term its own k1: with g = (k1/(k1-1))·ln(k1) (1.0 when
// k1 is 1 within an epsilon) and m(t) the mean of ln(tf/L(d) + 1) over the
// targets holding t, k_t = (g - m(t))², used as it is.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "bm25/schemes.hpp"
#include "bm25/tokenizer.hpp"
#include "join/engine.hpp"
#include "parallel/pool.hpp"
#include "utils/keyed_hash.hpp"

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

using TextChunk = postings::Chunk<postings::TextKeys, uint32_t>;

inline uint64_t term_hash(std::string_view term) noexcept { return utils::keyed_hash(term); }

// The first pass over one chunk of targets: its distinct terms, one entry
// (term, target, tf) per distinct term of a target, and the token count of
// each target.
uint64_t scan_texts(const std::vector<JoinElement>& targets, TextChunk& c, std::vector<uint32_t>& doc_len,
                    parallel::Stop& stop) {
    struct Seen {
        uint32_t target;  // the last target that held the term
        uint32_t at;      // the index of its entry in the bucket
    };
    std::array<std::vector<Seen>, postings::kShards> seen;  // per shard, per term id
    parallel::Ticker tick(stop, 4096);
    std::string token;
    uint64_t total = 0;
    for (size_t d = c.first; d < c.last; ++d) {
        const JoinElement& e = targets[d];
        if (!e.text) continue;
        const auto target = static_cast<uint32_t>(d);
        search::PlainTokenizer it(*e.text);
        uint64_t count = 0;
        while (it.next(token)) {
            tick();
            ++count;
            const uint64_t h = term_hash(token);
            const size_t sh = postings::shard_of(h);
            const auto [id, fresh] = c.keys[sh].insert(token, h);
            std::vector<Seen>& s = seen[sh];
            if (fresh) s.push_back(Seen{postings::kNone, 0});
            std::vector<postings::Entry<uint32_t>>& bucket = c.buckets[sh];
            if (s[id].target != target) {
                if (bucket.size() >= postings::kNone) throw std::bad_alloc();  // `at` would not hold it
                s[id] = Seen{target, static_cast<uint32_t>(bucket.size())};
                bucket.push_back({id, target, 1});
            } else {
                ++bucket[s[id].at].value;
            }
        }
        doc_len[d] = static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
        total += count;
    }
    return total;
}

}  // namespace

Bm25Index::Bm25Index(const std::vector<JoinElement>& targets, const Settings& s, parallel::Stop& stop) {
    const double k1 = s.bm25_k1;
    const double b = s.bm25_b;
    const search::Variant variant = search::variant_named(s.bm25_variant);
    const size_t n = targets.size();

    std::vector<TextChunk> chunks = postings::make_chunks<postings::TextKeys, uint32_t>(
        n, [&](size_t t) { return (targets[t].text ? targets[t].text->size() : 0) + 16; }, stop);
    std::vector<uint32_t> doc_len(n, 0);
    std::vector<uint64_t> chunk_tokens(chunks.size(), 0);
    postings::scan_chunks(chunks, stop,
                          [&](size_t c) { chunk_tokens[c] = scan_texts(targets, chunks[c], doc_len, stop); });
    uint64_t total = 0;
    bool any = false;
    for (size_t c = 0; c < chunks.size(); ++c) {
        total += chunk_tokens[c];
        for (const auto& keys : chunks[c].keys) any = any || keys.size() != 0;
    }
    if (!any) return;

    const double n_docs = static_cast<double>(n);
    const double avgdl = static_cast<double>(total) / n_docs;
    auto norm = [&](uint32_t d) { return ((static_cast<double>(doc_len[d]) * b) / avgdl) + (1.0 - b); };

    // The IDF is always Okapi's; the weight is the scheme's, with its
    // default delta. Each shard computes the weights of its own terms, list
    // by list, in ascending target as the lists are laid out.
    shards_.resize(postings::kShards);
    search::with_scheme(variant, [&](auto sc) {
        using S = decltype(sc);
        const double delta = S::default_delta;
        const double gain = S::per_term_k1 ? search::scheme::T::gain(k1) : 1.0;
        postings::gather_shards(stop, [&](size_t sh) {
            Shard& shard = shards_[sh];
            std::vector<uint32_t> tf;
            postings::gather_shard(chunks, sh, shard, tf, stop);
            parallel::Ticker tick(stop, 4096);
            const uint32_t terms = shard.keys.size();
            shard.idf.resize(terms);
            for (uint32_t id = 0; id < terms; ++id) {
                const uint64_t p0 = shard.begin[id], p1 = shard.begin[id + 1];
                const double df = static_cast<double>(p1 - p0);
                shard.idf[id] = static_cast<float>(search::scheme::Okapi::idf(n_docs, df));
                double kt = 0.0;
                if constexpr (S::per_term_k1) {
                    double sum = 0.0;
                    for (uint64_t p = p0; p < p1; ++p) {
                        sum += std::log(static_cast<double>(tf[p]) / norm(shard.postings[p].target) + 1.0);
                    }
                    kt = search::scheme::T::term_k1(gain, sum / df);
                }
                for (uint64_t p = p0; p < p1; ++p) {
                    tick();
                    Posting& post = shard.postings[p];
                    const double w = S::weight(static_cast<double>(tf[p]), norm(post.target), k1, delta, kt);
                    post.weight = static_cast<float>(w);
                }
            }
        });
        return 0;
    });
}

std::optional<Bm25Index::Term> Bm25Index::find(std::string_view term) const noexcept {
    if (shards_.empty()) return std::nullopt;
    const uint64_t h = term_hash(term);
    const Shard& shard = shards_[postings::shard_of(h)];
    const uint32_t id = shard.keys.find(term, h);
    if (id == postings::kNone) return std::nullopt;
    return Term{shard.idf[id], shard.list(id)};
}

size_t Bm25Index::num_terms() const noexcept {
    size_t n = 0;
    for (const Shard& shard : shards_) n += shard.keys.size();
    return n;
}

void Bm25Index::score_all(const std::vector<std::string>& tokens, Scratch& scratch) const {
    float* values = scratch.values.data();
    uint8_t* flags = scratch.flags.data();
    for (const std::string& tok : tokens) {
        const std::optional<Term> term = find(tok);
        if (!term) continue;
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
