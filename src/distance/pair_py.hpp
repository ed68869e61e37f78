// The front of the Gotoh and n-gram functions: no missing-input rule; both
// inputs go through the processor and are converted, s1 first.
#pragma once
#include "py/error.hpp"
#include "types/seq_py.hpp"

namespace distance {

// The converted pair. A `Bytes` sequence borrows the buffer of its processed
// object, which the pair keeps referenced.
struct ConvertedPair {
    types::ProcessedArgs processed;
    types::Seq s1, s2;
};

inline py::Result<ConvertedPair> convert_pair(PyObject* s1, PyObject* s2, PyObject* processor) noexcept {
    SV_TRY(types::ProcessedArgs processed, types::get_processed_args(s1, s2, processor));
    SV_TRY(types::Seq seq1, types::extract_single(processed.s1.get()));
    SV_TRY(types::Seq seq2, types::extract_single(processed.s2.get()));
    return ConvertedPair{std::move(processed), std::move(seq1), std::move(seq2)};
}

}  // namespace distance
