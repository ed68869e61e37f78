// Build and scoring of BM25Core; see bm25.hpp for the formulas and layout.
#include "bm25/bm25.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <limits>

#include "bm25/select.hpp"
#include "bm25/tokenizer.hpp"
#include "parallel/pool.hpp"

namespace search {
namespace {

constexpr uint8_t kTfEscape = 255;

size_t hash_text(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

}  // namespace

// ---- term dictionary ----

void BM25Core::rehash(size_t slots) {
    std::vector<uint32_t> table(slots, 0);
    const size_t mask = slots - 1;
    for (uint32_t id = 0; id < term_end_.size(); ++id) {
        size_t i = hash_text(term(id)) & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = id + 1;
    }
    table_ = std::move(table);
}

uint32_t BM25Core::find_term(std::string_view text) const noexcept {
    if (table_.empty()) return kNoTerm;
    const size_t mask = table_.size() - 1;
    for (size_t i = hash_text(text) & mask;; i = (i + 1) & mask) {
        const uint32_t slot = table_[i];
        if (slot == 0) return kNoTerm;
        if (term(slot - 1) == text) return slot - 1;
    }
}

uint32_t BM25Core::intern(std::string_view text) {
    if ((term_end_.size() + 1) * 4 > table_.size() * 3) rehash(std::max<size_t>(1024, table_.size() * 2));
    const size_t mask = table_.size() - 1;
    size_t i = hash_text(text) & mask;
    for (;; i = (i + 1) & mask) {
        const uint32_t slot = table_[i];
        if (slot == 0) break;
        if (term(slot - 1) == text) return slot - 1;
    }
    const auto id = static_cast<uint32_t>(term_end_.size());
    // More distinct terms than ids, or 4 GiB of distinct term text.
    if (id == kNoTerm || term_arena_.size() + text.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::bad_alloc();
    }
    term_arena_.append(text);
    term_end_.push_back(static_cast<uint32_t>(term_arena_.size()));
    table_[i] = id + 1;
    return id;
}

// ---- build ----

BM25Core::BM25Core(CorpusPtr corpus, const Params& params, parallel::Stop& stop)
    : corpus_(std::move(corpus)), params_(params) {
    const size_t n_docs = corpus_->size();
    if (n_docs >= std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    rehash(1024);

    // Token lists of every document, as term ids, back to back.
    std::vector<uint32_t> toks;
    std::vector<uint64_t> doc_end(n_docs);
    toks.reserve(corpus_->text_bytes() / 6 + 16);
    {
        std::string token;
        std::vector<std::string> seg;
        parallel::Ticker tick(stop, 64);
        for (size_t d = 0; d < n_docs; ++d) {
            tick();
            const std::string_view text = (*corpus_)[d];
            if (params_.normalize) {
                seg.clear();
                tokenise_segmented(text, seg);
                for (const std::string& t : seg) toks.push_back(intern(t));
            } else {
                PlainTokenizer it(text);
                while (it.next(token)) toks.push_back(intern(token));
            }
            doc_end[d] = toks.size();
        }
    }
    term_arena_.shrink_to_fit();
    term_end_.shrink_to_fit();
    const size_t n_terms = term_end_.size();

    avgdl_ = n_docs == 0 ? 1.0 : static_cast<double>(toks.size()) / static_cast<double>(n_docs);

    // Document frequencies, then postings in document order.
    std::vector<uint32_t> last_doc(n_terms, std::numeric_limits<uint32_t>::max());
    std::vector<uint64_t> df(n_terms, 0);
    parallel::Ticker tick(stop, 4096);
    for (size_t d = 0, t0 = 0; d < n_docs; t0 = doc_end[d], ++d) {
        tick();
        for (size_t i = t0; i < doc_end[d]; ++i) {
            const uint32_t t = toks[i];
            if (last_doc[t] != d) {
                last_doc[t] = static_cast<uint32_t>(d);
                ++df[t];
            }
        }
    }
    stop.check();
    post_begin_.assign(n_terms + 1, 0);
    for (size_t t = 0; t < n_terms; ++t) post_begin_[t + 1] = post_begin_[t] + df[t];
    const size_t n_post = post_begin_[n_terms];
    post_doc_.resize(n_post);
    std::vector<uint32_t> tf(n_post, 0);
    {
        std::vector<uint64_t> cursor(post_begin_.begin(), post_begin_.end() - 1);
        std::fill(last_doc.begin(), last_doc.end(), std::numeric_limits<uint32_t>::max());
        for (size_t d = 0, t0 = 0; d < n_docs; t0 = doc_end[d], ++d) {
            tick();
            for (size_t i = t0; i < doc_end[d]; ++i) {
                const uint32_t t = toks[i];
                if (last_doc[t] != d) {
                    last_doc[t] = static_cast<uint32_t>(d);
                    post_doc_[cursor[t]] = static_cast<uint32_t>(d);
                    tf[cursor[t]++] = 1;
                } else {
                    ++tf[cursor[t] - 1];
                }
            }
        }
    }
    std::vector<uint32_t>().swap(toks);
    std::vector<uint32_t>().swap(last_doc);
    stop.check();

    const double b = params_.b;
    // L depends on the document length only: with lengths below 2^16 (every
    // corpus of ordinary documents) a document keeps its length in two bytes
    // and L comes from a table with one entry per length.
    uint64_t max_dl = 0;
    for (size_t d = 0, t0 = 0; d < n_docs; t0 = doc_end[d], ++d) max_dl = std::max<uint64_t>(max_dl, doc_end[d] - t0);
    auto norm = [&](uint64_t dl) { return (static_cast<double>(dl) * b) / avgdl_ + (1.0 - b); };
    if (max_dl <= std::numeric_limits<uint16_t>::max()) {
        doc_len_.resize(n_docs);
        length_table_.resize(static_cast<size_t>(max_dl) + 1);
        for (uint64_t dl = 0; dl <= max_dl; ++dl) length_table_[dl] = norm(dl);
        for (size_t d = 0, t0 = 0; d < n_docs; t0 = doc_end[d], ++d) doc_len_[d] = static_cast<uint16_t>(doc_end[d] - t0);
    } else {
        length_norm_.resize(n_docs);
        for (size_t d = 0, t0 = 0; d < n_docs; t0 = doc_end[d], ++d) length_norm_[d] = norm(doc_end[d] - t0);
    }
    std::vector<uint64_t>().swap(doc_end);


    if (params_.variant == Variant::t) {
        const double g = scheme::T::gain(params_.k1);
        term_k1_.resize(n_terms);
        for (size_t t = 0; t < n_terms; ++t) {
            double sum = 0.0;
            for (size_t p = post_begin_[t]; p < post_begin_[t + 1]; ++p) {
                sum += std::log(static_cast<double>(tf[p]) / length_norm(post_doc_[p]) + 1.0);
            }
            const double m = sum / static_cast<double>(df[t]);
            term_k1_[t] = scheme::T::term_k1(g, m);
        }
    }

    post_tf_.resize(n_post);
    for (size_t p = 0; p < n_post; ++p) {
        if (tf[p] < kTfEscape) {
            post_tf_[p] = static_cast<uint8_t>(tf[p]);
        } else {
            post_tf_[p] = kTfEscape;
            tf_overflow_.emplace_back(p, tf[p]);
        }
    }

    // Odd parameters can give weights of either sign; the postings walk
    // relies on none having its sign bit set (see scores()).
    max_weight_.assign(n_terms, 0.0f);
    for (size_t t = 0; t < n_terms; ++t) {
        double max = 0.0;
        for (size_t p = post_begin_[t]; p < post_begin_[t + 1]; ++p) {
            const double w = weight(static_cast<uint32_t>(t), tf[p], post_doc_[p]);
            if (std::signbit(w) || std::isnan(w)) exact_path_ = true;
            max = std::max(max, w);
        }
        float f = static_cast<float>(max);  // rounded to nearest: step up when below
        if (static_cast<double>(f) < max) f = std::nextafter(f, std::numeric_limits<float>::infinity());
        max_weight_[t] = f;
    }
}

// ---- postings ----

double BM25Core::idf(uint32_t id) const noexcept {
    const double n = static_cast<double>(num_docs());
    const double df = static_cast<double>(post_begin_[id + 1] - post_begin_[id]);
    return with_scheme(params_.variant, [&](auto sc) { return decltype(sc)::idf(n, df); });
}

uint32_t BM25Core::tf_at(size_t posting) const noexcept {
    const uint8_t tf = post_tf_[posting];
    if (tf != kTfEscape) return tf;
    auto it = std::lower_bound(tf_overflow_.begin(), tf_overflow_.end(), posting,
                               [](const std::pair<uint64_t, uint32_t>& e, size_t p) { return e.first < p; });
    return it->second;
}

double BM25Core::weight(uint32_t term, uint32_t tf, uint32_t doc) const noexcept {
    const double L = length_norm(doc);
    const double tk = term_k1_.empty() ? 0.0 : term_k1_[term];
    return with_scheme(params_.variant, [&](auto sc) {
        return decltype(sc)::weight(static_cast<double>(tf), L, params_.k1, params_.delta, tk);
    });
}

template <class F>
void BM25Core::for_each_posting(uint32_t term, size_t begin_doc, size_t end_doc, F&& f) const {
    const uint32_t* first = post_doc_.data() + post_begin_[term];
    const uint32_t* last = post_doc_.data() + post_begin_[term + 1];
    const uint32_t* p = begin_doc == 0 ? first : std::lower_bound(first, last, static_cast<uint32_t>(begin_doc));
    for (; p != last && *p < end_doc; ++p) f(static_cast<size_t>(p - post_doc_.data()), *p);
}

double BM25Core::tf_norm(uint32_t term, size_t doc) const noexcept {
    if (term >= num_terms() || doc >= num_docs()) return 0.0;
    const uint32_t* first = post_doc_.data() + post_begin_[term];
    const uint32_t* last = post_doc_.data() + post_begin_[term + 1];
    const uint32_t* p = std::lower_bound(first, last, static_cast<uint32_t>(doc));
    if (p == last || *p != doc) return 0.0;
    return weight(term, tf_at(static_cast<size_t>(p - post_doc_.data())), *p);
}

// ---- queries ----

std::vector<std::string> BM25Core::tokenise(std::string_view text) const {
    return search::tokenise(text, params_.normalize);
}

Query BM25Core::prepare(const std::vector<std::string>& tokens) const {
    Query q;
    q.terms.reserve(tokens.size());
    for (const std::string& t : tokens) q.terms.push_back(find_term(t));
    return q;
}

Query BM25Core::prepare(std::string_view text) const {
    Query q;
    if (params_.normalize) return prepare(tokenise(text));
    PlainTokenizer it(text);
    std::string token;
    while (it.next(token)) q.terms.push_back(find_term(token));
    return q;
}

// The literal per-document loop: a sum from -0.0 over the tokens.
void BM25Core::score_range_exact(const Query& q, size_t begin, size_t end, double* out) const {
    for (size_t d = begin; d < end; ++d) {
        double s = -0.0;
        for (uint32_t t : q.terms) {
            const double idf = t == kNoTerm ? 0.0 : this->idf(t);
            const double w = t == kNoTerm ? 0.0 : tf_norm(t, d);
            s += idf * w;
        }
        out[d] = s;
    }
}

// The postings walk. Starting from +0.0 instead of -0.0 and skipping the
// +0.0 terms of absent tokens changes nothing as long as no product is -0.0:
// x + 0.0 == x for every x but -0.0, and a sum reaches -0.0 only through
// -0.0 terms. Weights without their sign bit and positive idf values
// guarantee that; otherwise the exact loop runs.
void BM25Core::score_range(const Query& q, size_t begin, size_t end, double* out) const {
    if (q.terms.empty()) {
        std::fill(out + begin, out + end, -0.0);
        return;
    }
    if (exact_path_) {
        score_range_exact(q, begin, end, out);
        return;
    }
    std::fill(out + begin, out + end, 0.0);
    with_scheme(params_.variant, [&](auto sc) {
        using S = decltype(sc);
        const double k1 = params_.k1, delta = params_.delta;
        for (uint32_t t : q.terms) {
            if (t == kNoTerm) continue;
            const double idf = this->idf(t);
            const double tk = S::per_term_k1 ? term_k1_[t] : 0.0;
            for_each_posting(t, begin, end, [&](size_t p, uint32_t d) {
                out[d] += idf * S::weight(static_cast<double>(tf_at(p)), length_norm(d), k1, delta, tk);
            });
        }
        return 0;
    });
}

void BM25Core::scores(const Query& q, std::span<double> out, parallel::Stop& stop) const {
    const size_t n = num_docs();
    // Pieces of 4,096 documents take well under a millisecond: the poll
    // between them is enough.
    parallel::for_range(n, 4096, kParallelDocs, stop,
                        [&](size_t begin, size_t end) { score_range(q, begin, end, out.data()); });
}

std::vector<double> BM25Core::get_scores(std::string_view query) const {
    std::vector<double> out(num_docs());
    scores(prepare(query), out);
    return out;
}

void BM25Core::apply_mask(std::span<double> scores, const Mask* mask) noexcept {
    if (mask == nullptr) return;
    const size_t n = std::min(scores.size(), mask->size());
    for (size_t i = 0; i < n; ++i) {
        if (!(*mask)[i]) scores[i] = 0.0;
    }
}

// The cursors of a query's distinct terms, in order of first occurrence,
// each with its bound (idf × largest weight, times the term's count in the
// query), and the cursor of each token that is a term. False when the merge
// does not apply: the exact loop is needed, or the query has so many
// distinct terms that a dense pass is cheaper.
bool BM25Core::open_cursors(const Query& q, Cursor* cur, size_t& n_cur, uint8_t* slot, size_t& n_tok) const {
    if (exact_path_ || q.terms.size() > kMaxMergeTokens) return false;
    n_cur = n_tok = 0;
    for (uint32_t t : q.terms) {
        if (t == kNoTerm) continue;
        size_t s = 0;
        while (s < n_cur && cur[s].term != t) ++s;
        if (s == n_cur) {
            if (n_cur == kMaxCursors) return false;
            cur[n_cur++] = Cursor{post_doc_.data() + post_begin_[t], post_doc_.data() + post_begin_[t + 1], t, idf(t), 0.0};
        }
        cur[s].bound += cur[s].idf * static_cast<double>(max_weight_[t]);
        slot[n_tok++] = static_cast<uint8_t>(s);
    }
    return true;
}

// The document-at-a-time merge of the cursors' postings. Each round takes
// the smallest document d among the essential cursors [first, n_cur) (the
// first `first` cursors are only looked up, for the documents the others
// reach), sums idf × weight over the tokens whose cursor sits on d, in token
// order, as score_range does, and calls visit(d, score), which answers the
// new `first` (0 for a walk of every posting). Documents come in ascending
// order; the sum starts from +0.0, which score_range's comment justifies.
template <class S, class Visit>
void BM25Core::merge_as(Cursor* cur, size_t n_cur, const uint8_t* slot, size_t n_tok, Visit&& visit) const {
    const double k1 = params_.k1, delta = params_.delta;
    constexpr uint32_t kDone = std::numeric_limits<uint32_t>::max();
    size_t first = 0;
    [[maybe_unused]] uint64_t last = 0;  // the last document visited, plus one
    for (;;) {
        uint32_t d = kDone;
        for (size_t s = first; s < n_cur; ++s) {
            if (cur[s].p != cur[s].end && *cur[s].p < d) d = *cur[s].p;
        }
        if (d == kDone) break;
        assert(d >= last);  // postings ascend, so documents come once each, in order
        for (size_t s = 0; s < first; ++s) {
            Cursor& c = cur[s];
            if (c.p != c.end && *c.p < d) c.p = std::lower_bound(c.p, c.end, d);
        }
        const double L = length_norm(d);
        double score = 0.0;
        for (size_t i = 0; i < n_tok; ++i) {
            const Cursor& c = cur[slot[i]];
            if (c.p == c.end || *c.p != d) continue;
            const size_t p = static_cast<size_t>(c.p - post_doc_.data());
            const double tk = S::per_term_k1 ? term_k1_[c.term] : 0.0;
            score += c.idf * S::weight(static_cast<double>(tf_at(p)), L, k1, delta, tk);
        }
        for (size_t s = 0; s < n_cur; ++s) {
            if (cur[s].p != cur[s].end && *cur[s].p == d) ++cur[s].p;
            assert(cur[s].p == cur[s].end || *cur[s].p > d);
        }
        last = uint64_t{d} + 1;
        const size_t next = visit(static_cast<size_t>(d), score);
        assert(next >= first && next <= n_cur);  // a cursor, once non-essential, stays so
        first = next;
    }
}

template <class Visit>
void BM25Core::merge(Cursor* cur, size_t n_cur, const uint8_t* slot, size_t n_tok, Visit&& visit) const {
    with_scheme(params_.variant, [&](auto sc) {
        merge_as<decltype(sc)>(cur, n_cur, slot, n_tok, visit);
        return 0;
    });
}

// Every document that holds a query term, ascending, with its score. Returns
// false (and emits nothing) when the merge does not apply.
template <class Emit>
bool BM25Core::merge_positive(const Query& q, Emit&& emit) const {
    Cursor cur[kMaxCursors];
    uint8_t slot[kMaxMergeTokens];
    size_t n_cur = 0, n_tok = 0;
    if (!open_cursors(q, cur, n_cur, slot, n_tok)) return false;
    merge(cur, n_cur, slot, n_tok, [&](size_t d, double score) -> size_t {
        emit(d, score);
        return 0;
    });
    return true;
}

template <class Offer>
void BM25Core::candidates(const Query& q, const Mask* mask, Offer&& offer) const {
    const size_t n_docs = num_docs();
    if (n_docs == 0 || q.terms.empty()) return;  // every score is -0.0
    auto filter = [&](size_t d, double s) {
        if (!(s > 0.0)) return;
        if (mask != nullptr && d < mask->size() && !(*mask)[d]) return;
        offer(d, s);
    };
    if (!merge_positive(q, filter)) {
        std::vector<double> s(n_docs);
        scores(q, s);
        for (size_t d = 0; d < n_docs; ++d) filter(d, s[d]);
    }
}

void BM25Core::for_each_candidate(const Query& q, const Mask* mask,
                                  const std::function<void(size_t, double)>& offer) const {
    candidates(q, mask, offer);
}

// Top-n with MaxScore pruning, for the bounded path. The distinct query
// terms are ordered by their bound. Once the heap is full with smallest
// score θ, the cheapest terms whose bounds, summed, stay at or below θ are
// "non-essential": a document holding only those scores at most θ, and a
// full heap takes only scores strictly above its smallest. So the walk
// visits the union of the essential terms' postings only and looks the
// others up for the documents it visits. Documents are still offered in
// ascending order, and every offered score is computed exactly as in
// score_range, so the heap sees what the full walk would have let in.
//
// Bounds: products and sums of non-negative doubles round monotonically, so
// a sum of per-token bounds bounds the sum of the products; a relative
// margin of 1e-12 guards the comparison all the same.
bool BM25Core::top_n_pruned(const Query& q, uint64_t n, const Mask* mask, std::vector<ScoredIndex>& out) const {
    Cursor terms[kMaxCursors];
    uint8_t slot[kMaxMergeTokens];
    size_t n_terms = 0, n_tok = 0;
    if (!open_cursors(q, terms, n_terms, slot, n_tok)) return false;
    if (n_terms == 0) return true;  // nothing scores above zero
    // Cheapest first; the tokens follow their cursors.
    uint8_t order[kMaxCursors], rank[kMaxCursors];
    for (size_t i = 0; i < n_terms; ++i) order[i] = static_cast<uint8_t>(i);
    std::sort(order, order + n_terms, [&](uint8_t a, uint8_t b) { return terms[a].bound < terms[b].bound; });
    Cursor sorted[kMaxCursors];
    for (size_t i = 0; i < n_terms; ++i) {
        sorted[i] = terms[order[i]];
        rank[order[i]] = static_cast<uint8_t>(i);
    }
    for (size_t i = 0; i < n_tok; ++i) slot[i] = rank[slot[i]];
    double prefix[kMaxCursors + 1];  // prefix[i]: bound of terms [0, i)
    prefix[0] = 0.0;
    for (size_t i = 0; i < n_terms; ++i) {
        prefix[i + 1] = prefix[i] + sorted[i].bound;
        assert(prefix[i + 1] >= prefix[i]);  // bounds are not negative: weights and idf have no sign bit
    }

    BoundedHeap heap(out, n);
    size_t first_essential = 0;
    [[maybe_unused]] double last_theta = 0.0;
    merge(sorted, n_terms, slot, n_tok, [&](size_t d, double score) -> size_t {
        if (score > 0.0 && (mask == nullptr || d >= mask->size() || (*mask)[d])) {
            heap.offer(ScoredIndex{d, score});
            if (heap.full()) {
                const double theta = heap.min_score();
                assert(theta >= last_theta);  // a full heap's smallest score only rises
                last_theta = theta;
                while (first_essential < n_terms && prefix[first_essential + 1] * (1.0 + 1e-12) <= theta) {
                    ++first_essential;
                }
            }
        }
        return first_essential;
    });
    return true;
}

std::vector<ScoredIndex> BM25Core::top_n(const Query& q, uint64_t n, const Mask* mask) const {
    const size_t n_docs = num_docs();
    if (n > 0 && n_docs > kHeapDocs && n < n_docs && !q.terms.empty()) {
        std::vector<ScoredIndex> out;
        if (top_n_pruned(q, n, mask, out)) {
            algorithms::sort_by_score_desc(out);
            return out;
        }
    }
    return select_best(n, n_docs, kHeapDocs, [&](auto&& offer) { candidates(q, mask, offer); });
}

// ---- inspection ----

std::vector<std::pair<uint32_t, double>> BM25Core::document_vector(size_t doc) const {
    std::vector<std::pair<uint32_t, double>> out;
    for (const std::string& tok : tokenise((*corpus_)[doc])) {
        const uint32_t t = find_term(tok);
        if (t == kNoTerm) continue;  // cannot happen: every document term is indexed
        bool seen = false;
        for (const auto& e : out) seen = seen || e.first == t;
        if (!seen) out.emplace_back(t, tf_norm(t, doc));
    }
    return out;
}

std::vector<BM25Core::ExplainRow> BM25Core::explain(std::string_view query, size_t doc) const {
    std::vector<ExplainRow> rows;
    for (std::string& tok : tokenise(query)) {
        const uint32_t t = find_term(tok);
        const double idf = t == kNoTerm ? 0.0 : this->idf(t);
        const double w = t == kNoTerm ? 0.0 : tf_norm(t, doc);
        rows.push_back(ExplainRow{std::move(tok), idf, w, idf * w});
    }
    return rows;
}

size_t BM25Core::memory_bytes() const noexcept {
    return sizeof(*this) + term_arena_.capacity() + term_end_.capacity() * sizeof(uint32_t) +
           table_.capacity() * sizeof(uint32_t) +
           term_k1_.capacity() * sizeof(double) + post_begin_.capacity() * sizeof(uint64_t) +
           post_doc_.capacity() * sizeof(uint32_t) + post_tf_.capacity() +
           tf_overflow_.capacity() * sizeof(std::pair<uint64_t, uint32_t>) +
           length_norm_.capacity() * sizeof(double) + doc_len_.capacity() * sizeof(uint16_t) +
           length_table_.capacity() * sizeof(double) + max_weight_.capacity() * sizeof(float);
}

}  // namespace search
