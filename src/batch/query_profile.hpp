// One query prepared for scoring against many choices, and the scoring of
// one choice against it.
//
// The query's bit masks (queries of 1 to 64 bytes), its byte counts and, for
// the token scorers, its whitespace-token forms are built once per query;
// each choice then costs only its own side of the work. Byte strings and
// pure-ASCII texts are scored on their bytes; other texts as the scorer's
// single-pair function reads them (batch/text.hpp). `score_bytes` and
// `score_text` are pure: no interpreter, no shared mutable state, safe on
// pool workers while the interpreter lock is released.
//
// Cutoffs. A cutoff X asks for scores of at least X: `score_bytes` answers
// nothing for a pair below X and otherwise the exact score, the same value
// the Python-facing scorer gives. Length and byte-count filters drop a
// choice early only when its exact score is certainly below X; their bounds
// are computed with room to spare, so a pair whose score equals X is never
// dropped by a rounding of the bound, and the final comparison decides.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/pattern_mask.hpp"
#include "batch/ratio_lanes.hpp"
#include "batch/scorer_type.hpp"
#include "batch/text.hpp"
#include "types/seq.hpp"

namespace fuzz {
struct QueryTokenCache;
}

namespace process {

struct QueryProfile {
    // Built for the selectors that read whitespace tokens (WRatio and the
    // token scorers), absent otherwise.
    struct DropCache {
        void operator()(fuzz::QueryTokenCache* c) const noexcept;
    };
    std::unique_ptr<fuzz::QueryTokenCache, DropCache> cache;
    // What the byte entry points read as the query: the query's own bytes
    // on the byte road; for another text, its elements one byte each (the
    // element-wise scorers, when it has no code point above 255) or its
    // UTF-8 form (the token scorers); empty and unused otherwise.
    Bytes query;
    algorithms::PatternMask64 pm;  // only when pm_ready
    uint64_t lane_table[256] = {};  // the byte masks of pm, for lcs_lanes
    int32_t hist[256] = {};
    bool pm_ready = false;
    // The query on the byte road (a byte string or pure-ASCII text).
    bool byte_road = true;
    // `query` holds the query's elements one byte each.
    bool narrow = true;
    Reads reads = Reads::Elements;
    // The query as the single-pair scorer converts it, for pairs that the
    // byte entry points cannot score; a text is kept as code points, so that
    // no pair widens it again.
    types::Seq seq;

    QueryProfile(Text q, ScorerType selector);
    QueryProfile(Bytes q, ScorerType selector) : QueryProfile(Text::raw(q), selector) {}
    // `query` may point into the profile itself.
    QueryProfile(const QueryProfile&) = delete;
    QueryProfile& operator=(const QueryProfile&) = delete;

private:
    std::vector<uint8_t> own_units_;
    std::string own_text_;
};

// Per-thread working memory of score_bytes; all zero between calls.
struct ScoreScratch {
    uint32_t seen[256] = {};
    // A choice's elements narrowed or encoded, for one call.
    std::vector<uint8_t> units;
    std::string text;
};

// The score of choice c against the query, or nothing when a cutoff is given
// and the score is below it. selector: anything but Custom. A NaN cutoff
// must be passed as no cutoff.
std::optional<double> score_bytes(const QueryProfile& p, ScorerType selector, Bytes c,
                                  const std::optional<double>& cutoff, ScoreScratch& scratch);

// The score of a choice of any form: score_bytes for two byte-road inputs,
// to the bit; for any other pair, the score that the selector's single-pair
// scorer gives for the two objects (code points compared by value), under
// the same cutoff contract.
std::optional<double> score_text(const QueryProfile& p, ScorerType selector, Text c,
                                 const std::optional<double>& cutoff, ScoreScratch& scratch);

// Whether the choice can join the byte lanes of ratio_run beside byte-road
// choices: its elements one byte each, in place.
inline bool lanes_can_read(const QueryProfile& p, const Text& c) noexcept {
    return p.narrow && (c.on_byte_road() || c.form == Form::Latin1);
}

// The query's token cache (token_cache.cpp).
fuzz::QueryTokenCache* new_token_cache(Bytes query);

// Ratio and QRatio: the Indel ratio from the prepared masks.
std::optional<double> indel_ratio(const QueryProfile& p, bool qratio, Bytes c, const std::optional<double>& cutoff,
                                  ScoreScratch& scratch);

// The Indel distance bound that a ratio cutoff x (0 < x <= 100) allows for a
// pair of summed length L: floor((1 - x / 100) L) with two units of room, so
// that no rounding of the product cuts a pair whose exact score is x.
inline uint64_t ratio_distance_bound(double x, uint64_t L) noexcept {
    const double v = std::floor((1.0 - x / 100.0) * static_cast<double>(L));
    return static_cast<uint64_t>(v < 0.0 ? 0.0 : v) + 2;
}

// Sum over all byte values of |count in the query - count in c|, a lower
// bound of the Indel distance, in one pass over c: the choice's bytes that
// the query also holds (up to the query's count) pair up, the rest cost one
// operation each.
inline uint64_t histogram_distance(const QueryProfile& p, Bytes c, ScoreScratch& s) noexcept {
    uint64_t common = 0;
    for (uint8_t b : c) common += s.seen[b]++ < static_cast<uint32_t>(p.hist[b]);
    for (uint8_t b : c) s.seen[b] = 0;
    return p.query.size() + c.size() - 2 * common;
}

// Ratio and QRatio of a prepared query of 1 to 64 bytes (pm_ready) against
// a run of choices, eight at once through lcs_lanes. For each j in
// [begin, end) with a view (view(j, bytes) true) whose score reaches the
// threshold (thr(): read afresh for every choice and every batch, never
// NaN), sink(j, score) is called with the score that score_bytes gives.
// Choices that the length alone puts below the threshold are passed over
// before any LCS work. Choices wait in batches of one length, so that the
// lanes of a batch end together; the order in which sink is called is
// therefore not the order of j.
template <class View, class Thr, class Sink>
void ratio_run(const QueryProfile& p, bool qratio, size_t begin, size_t end, View view, Thr thr, Sink sink) {
    const uint64_t m = p.query.size();
    struct Batch {
        const uint8_t* text[kLcsLanes];
        size_t len[kLcsLanes];
        size_t at[kLcsLanes];
        size_t count = 0;
    };
    // One batch per length below kLengths; longer choices share the last.
    static constexpr size_t kLengths = 128;
    std::vector<Batch> batches(kLengths);
    // Inlined into the loop over the choices: left to the compiler, it was a
    // call per batch of eight in some searches and not in others, by what
    // else their file held.
    auto flush = [&](Batch& b) __attribute__((always_inline)) {
        static constexpr uint8_t kNothing = 0;
        for (size_t l = b.count; l < kLcsLanes; ++l) {
            b.text[l] = &kNothing;
            b.len[l] = 0;
        }
        uint64_t lcs[kLcsLanes];
        lcs_lanes(p.lane_table, m, b.text, b.len, lcs);
        const double t = thr();
        for (size_t l = 0; l < b.count; ++l) {
            const uint64_t L = m + b.len[l];
            const double score = (1.0 - static_cast<double>(L - 2 * lcs[l]) / static_cast<double>(L)) * 100.0;
            if (score >= t) sink(b.at[l], score);
        }
        b.count = 0;
    };
    // The choice lengths that can still reach the threshold t: a ratio of at
    // most 200 min(m, n) / (m + n), so n within [m x / (2 - x), m (2 - x) / x]
    // for x = t / 100, widened by a little for the rounding of the bounds.
    // Recomputed only when the threshold moves.
    double range_t = -1.0;
    size_t n_lo = 0, n_hi = ~size_t{0};
    auto set_range = [&](double t) {
        range_t = t;
        n_lo = 0;
        n_hi = ~size_t{0};
        if (!(t > 0.0)) return;
        if (t > 100.0) {
            n_lo = 1;
            n_hi = 0;
            return;
        }
        const double x = t / 100.0, md = static_cast<double>(m);
        const double lo = std::ceil((md * x - 2.0) / (2.0 - x)) - 1.0;
        const double hi = std::floor((md * (2.0 - x) + 2.0) / x) + 1.0;
        if (lo > 0.0) n_lo = static_cast<size_t>(lo);
        if (hi < 9.0e18) n_hi = static_cast<size_t>(hi);
    };
    for (size_t j = begin; j < end; ++j) {
        Bytes c;
        if (!view(j, c)) continue;
        const double t = thr();
        if (qratio && c.empty()) {
            if (t <= 0.0) sink(j, 0.0);
            continue;
        }
        if (t != range_t) set_range(t);
        if (c.size() < n_lo || c.size() > n_hi) continue;
        Batch& b = batches[std::min(c.size(), kLengths - 1)];
        b.text[b.count] = c.data();
        b.len[b.count] = c.size();
        b.at[b.count] = j;
        if (++b.count == kLcsLanes) flush(b);
    }
    for (Batch& b : batches)
        if (b.count > 0) flush(b);
}

}  // namespace process
