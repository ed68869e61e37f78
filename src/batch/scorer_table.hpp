// The built-in scorers of the batch functions, one row each: the name that
// selects it, its selector, its scoring step on two converted inputs (what
// the general road runs inside the scorer frame, and what the fast road runs
// for texts the byte entry points cannot read), its byte entry point, how it
// reads texts off the byte road, whether a query builds a token cache, and
// what a choice roughly costs.
//
// Adding a scorer: its value in ScorerType (before Custom), its step in
// scorers/steps.hpp, one row here; the static_assert below keeps the rows in
// the order of the selectors.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "batch/query_profile.hpp"
#include "scorers/byte_scorers.hpp"
#include "scorers/steps.hpp"

namespace process {

using Cut = std::optional<double>;

struct ScorerRow {
    std::string_view name;  // without the optional "fuzz_" prefix
    ScorerType selector;
    double (*step)(const types::Seq& a, const types::Seq& b, fuzz::ScoreCutoff c);
    // The score of a byte-road choice against the prepared query, or nothing
    // when a cutoff is given and the score is below it. Pure.
    std::optional<double> (*bytes)(const QueryProfile& p, Bytes c, const Cut& cutoff, ScoreScratch& scratch);
    Reads reads;
    bool token_cache;
    // Rough nanoseconds of one thread per short choice (a package name):
    // what a call weighs when it decides between its own thread and the pool.
    uint16_t cost_ns;
};

namespace table_detail {
inline std::optional<double> at_least(double score, const Cut& cutoff) noexcept {
    if (cutoff && score < *cutoff) return std::nullopt;
    return score;
}
// Above 95 only the plain ratio can reach the cutoff when the lengths are
// close (every token score is weighted by 0.95), and the byte counts bound
// the plain ratio.
inline bool wratio_hopeless(const QueryProfile& p, Bytes c, const Cut& cutoff, ScoreScratch& s) noexcept {
    if (!cutoff || !(*cutoff > 95.0)) return false;
    const uint64_t m = p.query.size(), n = c.size(), L = m + n;
    const double lo = static_cast<double>(std::min(m, n)), hi = static_cast<double>(std::max(m, n));
    if (L == 0 || !(hi / std::max(lo, 1.0) < 1.5)) return false;
    const double d = static_cast<double>(histogram_distance(p, c, s));
    return *cutoff > (1.0 - d / static_cast<double>(L)) * 100.0;
}
}  // namespace table_detail

#define SV_TOKEN_ENTRY(fn)                                                                     \
    [](const QueryProfile& p, Bytes c, const Cut& x, ScoreScratch&) -> std::optional<double> { \
        return table_detail::at_least(fuzz::fn(p.query, c, x, p.cache.get()), x);              \
    }

inline constexpr ScorerRow kScorers[] = {
    {"ratio", ScorerType::Ratio, &fuzz::steps::Ratio::score,
     [](const QueryProfile& p, Bytes c, const Cut& x, ScoreScratch& s) { return indel_ratio(p, false, c, x, s); },
     Reads::Elements, false, 20},
    {"qratio", ScorerType::QRatio, &fuzz::steps::QRatio::score,
     [](const QueryProfile& p, Bytes c, const Cut& x, ScoreScratch& s) { return indel_ratio(p, true, c, x, s); },
     Reads::Elements, false, 20},
    {"wratio", ScorerType::WRatio, &fuzz::steps::WRatio::score,
     [](const QueryProfile& p, Bytes c, const Cut& x, ScoreScratch& s) -> std::optional<double> {
         if (table_detail::wratio_hopeless(p, c, x, s)) return std::nullopt;
         return table_detail::at_least(fuzz::wratio_bytes(p.query, c, x, p.cache.get()), x);
     },
     Reads::CodePoints, true, 250},
    {"partial_ratio", ScorerType::PartialRatio, &fuzz::steps::PartialRatio::score,
     [](const QueryProfile& p, Bytes c, const Cut& x, ScoreScratch&) {
         return table_detail::at_least(fuzz::partial_ratio_bytes(p.query, c, x), x);
     },
     Reads::Elements, false, 150},
    {"token_sort_ratio", ScorerType::TokenSortRatio, &fuzz::steps::TokenSortRatio::score,
     SV_TOKEN_ENTRY(token_sort_ratio_bytes), Reads::Utf8Text, true, 250},
    {"partial_token_sort_ratio", ScorerType::PartialTokenSortRatio, &fuzz::steps::PartialTokenSortRatio::score,
     SV_TOKEN_ENTRY(partial_token_sort_ratio_bytes), Reads::Utf8Text, true, 400},
    {"token_set_ratio", ScorerType::TokenSetRatio, &fuzz::steps::TokenSetRatio::score,
     SV_TOKEN_ENTRY(token_set_ratio_bytes), Reads::Utf8Text, true, 300},
    {"partial_token_set_ratio", ScorerType::PartialTokenSetRatio, &fuzz::steps::PartialTokenSetRatio::score,
     [](const QueryProfile& p, Bytes c, const Cut& x, ScoreScratch&) {
         return table_detail::at_least(fuzz::partial_token_set_score(p.query, c), x);
     },
     Reads::Utf8Text, true, 400},
    {"token_ratio", ScorerType::TokenRatio, &fuzz::steps::TokenRatio::score, SV_TOKEN_ENTRY(token_ratio_bytes),
     Reads::Utf8Text, true, 350},
    {"partial_token_ratio", ScorerType::PartialTokenRatio, &fuzz::steps::PartialTokenRatio::score,
     SV_TOKEN_ENTRY(partial_token_ratio_bytes), Reads::Utf8Text, true, 600},
};
#undef SV_TOKEN_ENTRY

inline constexpr size_t kScorerCount = std::size(kScorers);

constexpr bool rows_in_selector_order() {
    for (size_t i = 0; i < kScorerCount; ++i)
        if (static_cast<size_t>(kScorers[i].selector) != i) return false;
    return static_cast<size_t>(ScorerType::Custom) == kScorerCount;
}
static_assert(rows_in_selector_order(), "scorer rows must follow the order of ScorerType, with Custom last");

// The row of a selector other than Custom.
inline const ScorerRow& scorer_row(ScorerType s) noexcept { return kScorers[static_cast<size_t>(s)]; }

// Exact, case-sensitive match after dropping one leading "fuzz_". Never
// fails: anything else is Custom.
constexpr ScorerType scorer_type_from_str(std::string_view name) noexcept {
    if (name.size() >= 5 && name.substr(0, 5) == "fuzz_") name.remove_prefix(5);
    for (const ScorerRow& r : kScorers)
        if (r.name == name) return r.selector;
    return ScorerType::Custom;
}

}  // namespace process
