// What every road of the extract functions reads: the call's arguments as
// bound by the entry, and the interval at which the scans poll.
#pragma once
#include <cstdint>
#include <optional>

#include "batch/scorer_type.hpp"
#include "py/interrupt.hpp"
#include "py/python.hpp"

namespace process::extract {

inline constexpr uint64_t kNoLimit = ~uint64_t{0};

struct Request {
    py::Interrupt* interrupt;  // the call's own, set by the entry
    PyObject* query;
    PyObject* choices;
    ScorerType selector;
    PyObject* scorer_obj;  // nullptr: none
    PyObject* processor;   // nullptr: none
    std::optional<double> cutoff;
    uint64_t limit;  // kNoLimit: none
};

// The sequential scans and the pieces of the list search poll the call's
// stop every kScanTick items.
inline constexpr uint32_t kScanTick = 256;

}  // namespace process::extract
