// Ordering result rows by metadata values (sort keys).
//
// Each key is a dotted path and a direction. Under one key, a row whose value
// is missing or null goes after every row that has one, in either direction;
// two numbers compare by float value, two strings by their lower-cased UTF-8
// bytes, two booleans false before true; any other pair (two kinds, two
// arrays, two objects) ties, and the next key decides.
//
// That rule is not a strict weak order once one key holds values of several
// kinds (1 ties with "a", "a" ties with 0, yet 0 goes before 1), so the rows
// are put in order by a merge sort of our own: it makes a bounded number of
// comparisons whatever they answer, always returns each row exactly once, and
// is stable, so rows that tie keep their incoming (best-score-first) order.
// Each row's values are resolved and lower-cased once, not per comparison.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hybrid/json_store.hpp"

namespace search {

struct SortKey {
    std::string path;
    bool reverse = false;
};

// Full Unicode lower-casing of UTF-8 text, with the final-sigma rule.
std::string to_lower_utf8(std::string_view s);

// The order of the rows whose metadata documents are `docs`.value(row_docs[r]):
// a permutation of 0 .. row_docs.size() - 1.
std::vector<size_t> sort_rows(const json::Store& docs, std::span<const uint64_t> row_docs,
                              std::span<const SortKey> keys);

}  // namespace search
