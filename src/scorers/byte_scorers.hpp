// The ratio scorers on two byte strings, for callers that score one prepared
// query against many choices without the interpreter (extraction, cdist).
//
// Every function here is pure: no Python, no shared mutable state, safe on
// any number of threads at once. The only exception they let out is
// std::bad_alloc (long inputs need room for their tokens and joined texts). `a` is the query, `b` one choice. The token
// scorers read both as UTF-8 text; a byte string that is not valid UTF-8 is
// read as its lossy decoding (U+FFFD for each invalid sequence), exactly as
// the Python-facing scorers read a `bytes` input, so both give the same score
// for the same pair.
//
// Cutoffs. `score_cutoff` is on the 0-100 scale; absent or NaN rejects
// nothing. Where "cutoff rule applied" is said, a score below the cutoff
// comes back as 0.0 and a score equal to it passes. The cutoff is also
// turned into distance bounds that let the kernels give up early; those
// bounds err on the lenient side, so they never cut a pair that the final
// comparison would keep.
//
// A `QueryTokenCache` holds the whitespace-token forms of one query, built
// once and then only read (also by many threads). Wherever a function takes
// one, it must have been built from `a`, and the result is the same with and
// without it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/pattern_mask.hpp"

namespace fuzz {

using Bytes = std::span<const uint8_t>;
// Absent, or a value on the 0-100 scale.
using ScoreCutoff = std::optional<double>;

struct QueryTokenCache {
    // The query's tokens in byte order, duplicates kept, joined by one space.
    std::string sorted_key;
    // The query's tokens in byte order without duplicates.
    std::vector<std::string> unique_tokens;
    // Bit masks of `sorted_key` (byte table only); filled when pm_ready.
    algorithms::PatternMask64 pm;
    // Byte counts of `sorted_key`, always filled.
    std::array<int32_t, 256> hist{};
    // `sorted_key` is pure ASCII and has 1 to 64 bytes.
    bool pm_ready = false;

    explicit QueryTokenCache(std::string_view query);
    explicit QueryTokenCache(Bytes query)
        : QueryTokenCache(std::string_view(reinterpret_cast<const char*>(query.data()), query.size())) {}
};

// The Indel ratio of two byte strings: 100 for two empty ones. Cutoff rule
// applied. (`fuzz_ratio` on two byte-kind inputs.)
double ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt);
// As ratio_bytes, but 0 when either is empty. (`fuzz_qratio`.)
double qratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt);

// `fuzz_wratio`. Cutoff rule applied, except to an early result of 100.
double wratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt,
                    const QueryTokenCache* cache = nullptr);
// `fuzz_partial_ratio`: 100 for two empty strings, 0 when one is empty.
// Cutoff rule applied.
double partial_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt);
// `fuzz_token_sort_ratio`. Cutoff rule applied.
double token_sort_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt,
                              const QueryTokenCache* cache = nullptr);
// `fuzz_partial_token_sort_ratio`. Cutoff rule applied.
double partial_token_sort_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt,
                                      const QueryTokenCache* cache = nullptr);
// `fuzz_token_set_ratio`: 0 when neither has a token. Cutoff rule applied.
double token_set_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt,
                             const QueryTokenCache* cache = nullptr);
// `fuzz_partial_token_set_ratio` without cutoff: the caller compares.
double partial_token_set_score(Bytes a, Bytes b);
// `fuzz_token_ratio`. Cutoff rule applied.
double token_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt,
                         const QueryTokenCache* cache = nullptr);
// `fuzz_partial_token_ratio`. Cutoff rule applied.
double partial_token_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff = std::nullopt,
                                 const QueryTokenCache* cache = nullptr);

// The token-sort and token-set scores of a pair in one pass, pruned by
// `cutoff` (0.0: none; NaN: none). Each value is exact when it reaches the
// cutoff and may be 0.0 below it; max(sort, set) is `fuzz_token_ratio`
// whenever that reaches the cutoff. Two texts without tokens give (100, 100).
std::pair<double, double> token_sort_and_set_cutoff(Bytes a, Bytes b, const QueryTokenCache* cache,
                                                    double cutoff);

}  // namespace fuzz
