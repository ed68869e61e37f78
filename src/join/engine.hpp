// The multi-array join: records, the per-pair text index and the engines.
// Plain C++, no Python.
//
// A join matches every element of a source array against the elements of a
// target array over up to three channels and fuses the channel rankings by
// weighted reciprocal rank fusion:
//
// - text: the plain-path tokens of the source text are scored by BM25 against
//   the target texts (an inverted index built per pair); the best
//   `bm25_candidates` hits are re-scored by the fuzzy score (Indel similarity
//   of the raw texts), and both rankings add 1/(rrf_k + rank) terms;
// - sparse: the dot product of sparse vectors, or the BM25 score of the source
//   text when the source has no sparse vector;
// - dense: the dot product of dense vectors over the shorter length.
//
// With one active channel a row's score is that channel's raw score; with
// several it is sum(weight · rrf_sum) / max(sum of active weights, 1e-10).
// Every element then gets its n best targets, filled up with zero-score rows
// (targets no channel scored) when no positive cutoff is given. A NaN cutoff
// passes no score and gives no padding: no rows at all.
//
// Two engines compute it. `join_arrays_reference` (tests/cpp) follows the
// definition step by step on one thread and is kept as the yardstick. The engine the
// module uses (`MultiJoiner::join_arrays_inner`) runs in parallel over source
// elements with per-worker scratch, scores the sparse channel through an
// inverted index, computes the dense products for a batch of sources at once
// over tiles of targets (sixteen targets per vector, each lane summing its own
// products in index order, so every sum is bit-identical to the plain loop),
// ranks long dense lists by a radix sort and selects the n best instead of
// sorting every candidate. Where the definition leaves the order of tied
// scores open (lists of more than 20), the two may order ties differently;
// everything else is identical.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "join/postings.hpp"
#include "parallel/stop.hpp"

namespace join {

struct SparseEntry {
    uint32_t token_id;
    float weight;
    friend bool operator==(const SparseEntry&, const SparseEntry&) = default;
};

// One item of an array; each representation may be absent, and present-but-
// empty differs from absent (it switches a channel on).
struct JoinElement {
    std::optional<std::string> text;
    std::optional<std::vector<SparseEntry>> sparse;  // ascending token_id, unique
    std::optional<std::vector<float>> dense;
};

struct JoinArray {
    std::string name;
    std::vector<JoinElement> elements;
};

struct Settings {
    double text_weight = 1.0;
    double sparse_weight = 1.0;
    double dense_weight = 1.0;
    double bm25_k1 = 1.5;
    double bm25_b = 0.75;
    std::string bm25_variant = "BM25Okapi";
    uint64_t rrf_k = 60;
    uint64_t bm25_candidates = 100;
};

struct JoinRow {
    std::string src_array;
    uint64_t src_idx = 0;
    std::optional<std::string> src_text;
    std::string tgt_array;
    uint64_t tgt_idx = 0;
    std::optional<std::string> tgt_text;
    double score = 0.0;
    std::optional<double> text_score;
    std::optional<double> sparse_score;
    std::optional<double> dense_score;
};

// Sorts (token_id, weight) pairs by id; ids must be unique.
void sort_sparse(std::vector<SparseEntry>& v);

// 1 / (rrf_k + rank), the sum saturating at the largest u64.
double rrf_term(uint64_t rrf_k, uint64_t rank) noexcept;

// The per-pair BM25 index over the target texts. Term weights follow the
// chosen scheme ("BM25L", "BM25Plus", "BM25T"; anything else is Okapi), the
// IDF is always the Okapi one; both are stored as f32. Built on the pool
// (postings.hpp), polling `stop`.
class Bm25Index {
public:
    using Posting = join::Posting;
    struct Term {
        float idf;
        std::span<const Posting> postings;  // ascending target
    };

    // Accumulators of one caller: `values` and `flags` have one entry per
    // target and are all zero between queries; `touched` lists the targets
    // a query reached, in first-touch order.
    struct Scratch {
        std::vector<float> values;
        std::vector<uint8_t> flags;
        std::vector<uint32_t> touched;
        void resize(size_t n) {
            values.assign(n, 0.0f);
            flags.assign(n, 0);
            touched.clear();
        }
    };

    Bm25Index(const std::vector<JoinElement>& targets, const Settings& s,
              parallel::Stop& stop = parallel::Stop::never());

    // Adds idf·weight of every token (with multiplicity, in token order) to
    // the targets' values, f32 multiply then f32 add. A target enters
    // `touched` once, when first reached, whatever its running value.
    void score_all(const std::vector<std::string>& tokens, Scratch& scratch) const;

    std::optional<Term> find(std::string_view term) const noexcept;
    size_t num_terms() const noexcept;

private:
    struct Shard : postings::Shard<postings::TextKeys> {
        std::vector<float> idf;  // per term id
    };
    std::vector<Shard> shards_;  // empty when no target has a term
};

// Whether a pair join builds the text index.
bool wants_text_index(const Settings& s, const std::vector<JoinElement>& src, const std::vector<JoinElement>& tgt);

struct MultiJoiner {
    Settings settings;
    std::vector<JoinArray> arrays;

    // The rows of one ordered pair, grouped by source element in source
    // order; parallel over source elements on the process-wide pool, which
    // poll `stop` between elements (parallel::Stopped when it stops).
    std::vector<JoinRow> join_arrays_inner(const std::string& src_name, const std::vector<JoinElement>& src,
                                           const std::string& tgt_name, const std::vector<JoinElement>& tgt,
                                           uint64_t n, std::optional<double> score_cutoff,
                                           parallel::Stop& stop = parallel::Stop::never()) const;

    // The first array named `name`, or nullptr.
    const JoinArray* find(std::string_view name) const noexcept {
        for (const JoinArray& a : arrays) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }
};

}  // namespace join
