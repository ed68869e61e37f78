// The scorer selector of the batch functions. extract, extract_one,
// extract_iter and cdist name their scorer by a text; each call turns the
// text into a selector once (batch/scorer_table.hpp) and then dispatches on
// the selector per choice. A name that is not one of the ten built-in
// scorers selects `Custom`.
#pragma once
#include <cstdint>

namespace process {

// The values index the rows of the scorer table, in its order.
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

// How a scorer reads a text that is not on the byte road, as its
// single-pair function does.
enum class Reads : uint8_t {
    Elements,    // element values alone: one-byte elements may stay on the byte road
    Utf8Text,    // the UTF-8 text: its byte entry point takes it as it takes valid UTF-8 bytes
    CodePoints,  // lengths and comparisons on code points, tokens on text: the scoring step
};

}  // namespace process
