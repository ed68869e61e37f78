// The scorer selector of the batch functions. extract, extract_one,
// extract_iter and cdist name their scorer by a text; each call turns the
// text into a selector once and then dispatches on the selector per choice.
// A name that is not one of the ten built-in scorers selects `Custom`.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

namespace process {

enum class ScorerType : uint8_t {
    Ratio = 0,
    QRatio = 1,
    WRatio = 2,
    PartialRatio = 3,
    TokenSortRatio = 4,
    PartialTokenSortRatio = 5,
    TokenSetRatio = 6,
    PartialTokenSetRatio = 7,
    TokenRatio = 8,
    PartialTokenRatio = 9,
    Custom = 10,
};

namespace detail {
inline constexpr std::string_view kScorerNames[] = {
    "ratio",           "qratio",        "wratio",
    "partial_ratio",   "token_sort_ratio", "partial_token_sort_ratio",
    "token_set_ratio", "partial_token_set_ratio", "token_ratio",
    "partial_token_ratio",
};
}  // namespace detail

// Exact, case-sensitive match after dropping one leading "fuzz_". Never
// fails: anything else is Custom.
constexpr ScorerType scorer_type_from_str(std::string_view name) noexcept {
    if (name.size() >= 5 && name.substr(0, 5) == "fuzz_") name.remove_prefix(5);
    for (uint8_t i = 0; i < 10; ++i)
        if (detail::kScorerNames[i] == name) return static_cast<ScorerType>(i);
    return ScorerType::Custom;
}

// Selectors whose byte scorer reads the query's whitespace-token cache.
constexpr bool uses_token_cache(ScorerType s) noexcept {
    return s == ScorerType::WRatio || (s >= ScorerType::TokenSortRatio && s <= ScorerType::PartialTokenRatio);
}

}  // namespace process
