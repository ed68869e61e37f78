// The token scorers on converted inputs, as the Python-facing scorers call
// them. An input is a UTF-8 text, split at white space, or a sequence of
// items (a list, a tuple, any other iterable), which stands as one single
// token: the token scorers then give on two item sequences what the plain
// scorers give on them, instead of treating every such input as empty text.
// An empty sequence has no token, as an empty text has none.
//
// Results follow the cutoff rule (below the cutoff: 0.0; equal passes; NaN
// or absent: no cutoff) except where said otherwise.
#pragma once
#include <cstdint>
#include <span>
#include <utility>

#include "scorers/byte_scorers.hpp"

namespace fuzz {

struct TokenInput {
    std::span<const uint8_t> text;     // valid UTF-8, unless is_items
    std::span<const uint64_t> items;   // when is_items
    bool is_items = false;

    static TokenInput of_text(std::span<const uint8_t> t) noexcept { return {t, {}, false}; }
    static TokenInput of_items(std::span<const uint64_t> v) noexcept { return {{}, v, true}; }
};

double token_sort_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff);
double token_set_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff);
double token_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff);
double partial_token_sort_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff);
double partial_token_set_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff);
double partial_token_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff);

// The two token parts of the weighted ratio (no cutoff rule; see
// token_sort_and_set_cutoff and partial_token_ratio_sc).
std::pair<double, double> token_sort_and_set(const TokenInput& a, const TokenInput& b, double cutoff);
double partial_token_ratio_sc(const TokenInput& a, const TokenInput& b, double cutoff);

// True when the bytes are pure ASCII without white space: such a text is
// one token equal to itself, and the weighted ratio of two of them needs no
// token work (see wratio_bytes).
bool is_single_ascii_word(std::span<const uint8_t> s) noexcept;

}  // namespace fuzz
