// The front of the measures that compare only sequences of one kind (Gotoh
// and the n-gram scores): no missing-input rule and no widening. Both inputs
// go through the processor, are converted (s1 first), and must then be of
// the same kind, so that an ASCII text (bytes) and a text with a non-ASCII
// character (code points) are refused even when both are empty.
#pragma once
#include <cstdint>
#include <span>

#include "py/error.hpp"
#include "types/seq.hpp"

namespace distance {

// The converted pair. A `Bytes` sequence borrows the buffer of its processed
// object, which the pair keeps referenced.
struct SameKindPair {
    types::ProcessedArgs processed;
    types::Seq s1, s2;
};

inline py::Result<SameKindPair> convert_same_kind(PyObject* s1, PyObject* s2, PyObject* processor) noexcept {
    SV_TRY(types::ProcessedArgs processed, types::get_processed_args(s1, s2, processor));
    SV_TRY(types::Seq seq1, types::extract_single(processed.s1.get()));
    SV_TRY(types::Seq seq2, types::extract_single(processed.s2.get()));
    if (seq1.kind() != seq2.kind()) return py::Error::value_error("Mismatched sequence types");
    return SameKindPair{std::move(processed), std::move(seq1), std::move(seq2)};
}

// Calls f(a, b) with the two sequences of one kind as spans of their width.
template <class F>
decltype(auto) visit_same_kind(const types::Seq& s1, const types::Seq& s2, F&& f) {
    switch (s1.kind()) {
        case types::Kind::Bytes: return f(s1.bytes(), s2.bytes());
        case types::Kind::Chars: return f(s1.chars(), s2.chars());
        default: return f(s1.hashes(), s2.hashes());
    }
}

}  // namespace distance
