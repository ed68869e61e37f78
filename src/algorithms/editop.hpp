// One edit operation, as the traceback kernels produce it: a tag and the
// positions in source and destination. The records built on it (Editops,
// Opcodes, ...) live in distance/edits/records.hpp.
//
// A tag is an owned text. The kernels only write "insert", "delete" and
// "replace" ("equal" appears in runs), but a record built from Python may
// carry any text and keeps it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace algorithms {

inline constexpr std::string_view tag_insert = "insert";
inline constexpr std::string_view tag_delete = "delete";
inline constexpr std::string_view tag_replace = "replace";
inline constexpr std::string_view tag_equal = "equal";

enum class TagKind : unsigned char { insert, del, replace, equal, other };

constexpr TagKind tag_kind(std::string_view tag) noexcept {
    if (tag == tag_insert) return TagKind::insert;
    if (tag == tag_delete) return TagKind::del;
    if (tag == tag_replace) return TagKind::replace;
    if (tag == tag_equal) return TagKind::equal;
    return TagKind::other;
}

struct Editop {
    std::string tag;
    uint64_t src_pos = 0;
    uint64_t dest_pos = 0;

    friend bool operator==(const Editop&, const Editop&) = default;
};

}  // namespace algorithms
