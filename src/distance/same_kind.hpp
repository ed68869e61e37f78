// The measures that compare only sequences of one kind (Gotoh and the
// n-gram scores) do not widen: an ASCII text (bytes) and a text with a
// non-ASCII character (code points) are refused, even when both are empty.
#pragma once
#include "types/seq.hpp"

namespace distance {

// The message of the ValueError for two sequences of different kinds.
inline constexpr const char* kMismatchedKinds = "Mismatched sequence types";

// Calls f(a, b) with two sequences of one kind as spans of their width.
template <class F>
decltype(auto) visit_same_kind(const types::Seq& s1, const types::Seq& s2, F&& f) {
    switch (s1.kind()) {
        case types::Kind::Bytes: return f(s1.bytes(), s2.bytes());
        case types::Kind::Chars: return f(s1.chars(), s2.chars());
        default: return f(s1.hashes(), s2.hashes());
    }
}

}  // namespace distance
