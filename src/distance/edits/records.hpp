// The edit-operation records in their native form.
//
// An edit script is a list of `Editop` records (algorithms/editop.hpp, where
// the kernels that produce them live) in alignment order plus the lengths of
// the two sequences; the Python class `Editops` owns one without converting
// anything. `Opcode` describes runs instead of single operations; `MatchingBlock` and
// `ScoreAlignment` are small result records.
//
// A tag is an owned text. The kernels only write "insert", "delete" and
// "replace" ("equal" appears in runs), but a record built from Python may
// carry any text and keeps it; the conversions compare tags byte for byte
// and treat every unknown tag as one that moves nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/editop.hpp"

namespace distance::edits {

using algorithms::Editop;
using algorithms::tag_delete;
using algorithms::tag_equal;
using algorithms::tag_insert;
using algorithms::tag_kind;
using algorithms::tag_replace;
using algorithms::TagKind;

struct Opcode {
    std::string tag;
    uint64_t src_start = 0;
    uint64_t src_end = 0;
    uint64_t dest_start = 0;
    uint64_t dest_end = 0;

    friend bool operator==(const Opcode&, const Opcode&) = default;
};

struct MatchingBlock {
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t size = 0;

    friend bool operator==(const MatchingBlock&, const MatchingBlock&) = default;
};

// Equality compares the score as a double: a NaN score is never equal and
// 0.0 equals -0.0.
struct ScoreAlignment {
    double score = 0.0;
    uint64_t src_start = 0;
    uint64_t src_end = 0;
    uint64_t dest_start = 0;
    uint64_t dest_end = 0;

    friend bool operator==(const ScoreAlignment&, const ScoreAlignment&) = default;
};

// An edit script: operations with the lengths of source and destination.
// Nothing ties the three together; the operations need not be sorted nor
// lie inside the lengths.
struct Editops {
    std::vector<Editop> ops;
    uint64_t src_len = 0;
    uint64_t dest_len = 0;

    friend bool operator==(const Editops&, const Editops&) = default;
};

// Opcode runs with the lengths of source and destination.
struct Opcodes {
    std::vector<Opcode> ops;
    uint64_t src_len = 0;
    uint64_t dest_len = 0;

    friend bool operator==(const Opcodes&, const Opcodes&) = default;
};

// The memory a container owns beyond its own fields (a tag too long for the
// string's inline buffer adds its text; no kernel writes one).
inline size_t owned_bytes(const Editops& e) noexcept { return e.ops.capacity() * sizeof(Editop); }
inline size_t owned_bytes(const Opcodes& o) noexcept { return o.ops.capacity() * sizeof(Opcode); }

}  // namespace distance::edits
