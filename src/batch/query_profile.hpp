// One query prepared for scoring against many byte-string choices, and the
// scoring of one choice against it.
//
// The query's bit masks (queries of 1 to 64 bytes), its byte counts and, for
// the token scorers, its whitespace-token forms are built once per query;
// each choice then costs only its own side of the work. `score_bytes` is
// pure: no interpreter, no shared mutable state, safe on pool workers while
// the interpreter lock is released.
//
// Cutoffs. A cutoff X asks for scores of at least X: `score_bytes` answers
// nothing for a pair below X and otherwise the exact score, the same value
// the Python-facing scorer gives. Length and byte-count filters drop a
// choice early only when its exact score is certainly below X; their bounds
// are computed with room to spare, so a pair whose score equals X is never
// dropped by a rounding of the bound, and the final comparison decides.
#pragma once
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "algorithms/pattern_mask.hpp"
#include "batch/scorer_type.hpp"

namespace fuzz {
struct QueryTokenCache;
}

namespace process {

using Bytes = std::span<const uint8_t>;

struct QueryProfile {
    // Built for the selectors that read whitespace tokens (WRatio and the
    // token scorers), absent otherwise.
    struct DropCache {
        void operator()(fuzz::QueryTokenCache* c) const noexcept;
    };
    std::unique_ptr<fuzz::QueryTokenCache, DropCache> cache;
    Bytes query;
    algorithms::PatternMask64 pm;  // only when pm_ready
    int32_t hist[256] = {};
    bool pm_ready = false;

    QueryProfile(Bytes q, ScorerType selector);
};

// Per-thread working memory of score_bytes; all zero between calls.
struct ScoreScratch {
    uint32_t seen[256] = {};
};

// The score of choice c against the query, or nothing when a cutoff is given
// and the score is below it. selector: anything but Custom. A NaN cutoff
// must be passed as no cutoff.
std::optional<double> score_bytes(const QueryProfile& p, ScorerType selector, Bytes c,
                                  const std::optional<double>& cutoff, ScoreScratch& scratch);

// The byte scorers of the token and partial families (byte_scorers.cpp):
// the query's token cache, and the score of a selector other than Ratio,
// QRatio and Custom with the cutoff rule applied.
fuzz::QueryTokenCache* new_token_cache(Bytes query);
double score_other(const QueryProfile& p, ScorerType selector, Bytes c, const std::optional<double>& cutoff);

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

}  // namespace process
