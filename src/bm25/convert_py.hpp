// Conversions of the search classes' arguments: the list converters of the
// binding layer (py/sequence.hpp), and the search's own records built from
// them.
#pragma once
#include <string_view>
#include <vector>

#include "algorithms/score_order.hpp"
#include "bm25/corpus.hpp"
#include "py/error.hpp"
#include "py/sequence.hpp"

namespace search::py_convert {

using py::append_f32;
using py::for_each_item;
using py::refuse_non_sequence;
using py::to_f32_vec;
using py::to_mask;
using py::to_str_vec;
using py::to_str_views;
using py::to_utf8_view;

// A sequence of str copied into one corpus arena.
py::Result<CorpusPtr> to_corpus(PyObject* obj) noexcept;

// Results: a UTF-8 text as a str, and ranked documents as a list of
// (document text, score) tuples.
py::Result<py::Ref> str_of(std::string_view s) noexcept;
py::Result<py::Ref> doc_score_list(const Corpus& corpus, const std::vector<algorithms::ScoredIndex>& v) noexcept;

}  // namespace search::py_convert
