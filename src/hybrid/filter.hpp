// The JSON filter language: its reader, its evaluator over metadata
// documents, and masks.
//
// A filter text is one JSON value naming one of eleven node kinds, either as
// an object whose "type" key holds the kind's name (its fields by name, in
// any order, unknown keys ignored) or as an array holding the name and then
// the fields in their fixed order:
//
//     kind (index)      fields
//     comparison (0)    attribute: string, op: string, value: any
//     range (1)         attribute: string, low: number, high: number
//     exists (2)        attribute: string
//     is_null (3)       attribute: string
//     is_empty (4)      attribute: string
//     in (5)            attribute: string, values: array
//     contains (6)      attribute: string, value: string
//     starts_with (7)   attribute: string, value: string
//     not (8)           child: filter
//     and (9)           left: filter, right: filter
//     or (10)           left: filter, right: filter
//
// Nested filters may name their kind by its index instead. Everything the
// evaluator needs per document is prepared once when the text is read:
// attribute paths are split at their dots, comparison operators decoded, and
// the members of an `in` list put into hash sets, so that evaluating a
// document allocates nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hybrid/json_store.hpp"
#include "utils/keyed_hash.hpp"

namespace search {

enum class FilterKind : uint8_t {
    comparison, range, exists, is_null, is_empty, in, contains, starts_with, not_, and_, or_
};
inline constexpr const char* kFilterTags[] = {"comparison", "range",       "exists", "is_null", "is_empty", "in",
                                              "contains",   "starts_with", "not",    "and",     "or"};

enum class CompareOp : uint8_t { eq, ne, lt, le, gt, ge, never };

// Members of an `in` list by kind, hashed under the process key (the
// members come from the caller). Numbers compare by their 64-bit float
// value (so 1 and 1.0 are one member, and 0 and -0.0); arrays and objects
// equal nothing and are left out.
struct ValueSet {
    struct DoubleHash {
        size_t operator()(double d) const noexcept;
    };
    bool has_null = false, has_true = false, has_false = false;
    std::unordered_set<double, DoubleHash> numbers;
    std::unordered_set<std::string_view, utils::KeyedStringHash> strings;  // views into the filter's store

    bool contains(json::Value v) const noexcept;
};

struct FilterNode {
    FilterKind kind;
    std::string attribute;
    std::vector<std::string> path;  // attribute split at every dot
    std::string op;                 // comparison: as written
    CompareOp cmp = CompareOp::never;
    json::Value value;                 // comparison: the operand
    std::vector<json::Value> values;   // in: as written
    ValueSet set;                      // in: prepared for lookups
    double low = 0.0, high = 0.0;      // range
    std::string text;                  // contains, starts_with
    std::unique_ptr<FilterNode> left, right;  // not: left is the child
};

// A filter read from one text: its tree and the store holding the JSON
// operands the tree refers to.
struct Filter {
    Filter() = default;
    // The tree refers into the store: a filter stays where it was read.
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    json::Store store{false};
    std::unique_ptr<FilterNode> root;
};

// Reads a filter text. On failure returns false with the reader's message
// (without the caller's "Failed to parse filter JSON: " prefix) in `error`.
bool parse_filter(std::string_view text, Filter& out, std::string& error);

// The value the dotted path reaches inside `doc`, if any.
bool resolve_json_attr(json::Value doc, std::span<const std::string> path, json::Value& out) noexcept;
bool resolve_json_attr(json::Value doc, std::string_view path, json::Value& out) noexcept;

// Equality of the filter language: no conversion between kinds; numbers by
// float value; arrays and objects equal nothing.
bool json_eq(json::Value a, json::Value b) noexcept;

bool evaluate_filter_ast(const FilterNode& f, json::Value doc) noexcept;

// One entry per document root: 1 where the document passes. Documents are
// split among the workers of the pool from `parallel_from` documents on.
inline constexpr size_t kMaskParallelFrom = 5000;
void evaluate_mask(const FilterNode& f, const json::Store& docs, std::span<const uint64_t> roots,
                   std::span<uint8_t> out, size_t parallel_from = kMaskParallelFrom);

// A canonical text of the tree, for tests: (kind fields...), strings quoted,
// floats always with a fraction or exponent, integers without.
std::string dump_filter(const FilterNode& f);
std::string dump_value(json::Value v);

}  // namespace search
