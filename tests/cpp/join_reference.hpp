// The join written as plainly as its definition (join_reference.cpp): the
// yardstick of the parallel engine, built only into the tests.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "join/engine.hpp"

namespace join {

// The target text index built term by term as the definition states it, on
// one thread: term -> (idf, postings in ascending target).
struct ReferenceTerm {
    float idf;
    std::vector<Posting> postings;
};
using ReferenceTextIndex = std::map<std::string, ReferenceTerm>;
ReferenceTextIndex reference_text_index(const std::vector<JoinElement>& targets, const Settings& s);

// The straightforward single-threaded engine (the yardstick of the fast one).
std::vector<JoinRow> join_arrays_reference(const Settings& s, const std::string& src_name,
                                           const std::vector<JoinElement>& src, const std::string& tgt_name,
                                           const std::vector<JoinElement>& tgt, uint64_t n,
                                           std::optional<double> score_cutoff);

}  // namespace join
