// The Hamming distance: positions that differ over the common length, plus
// the surplus of the longer sequence (with equal lengths, the classic
// count). One pass, no table.
#pragma once
#include <cstdint>
#include <span>

#include "algorithms/common.hpp"

namespace algorithms {

// Positions below min(len(a), len(b)) holding different elements.
template <Element T>
uint64_t hamming_mismatches(std::span<const T> a, std::span<const T> b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const T* x = a.data();
    const T* y = b.data();
    uint64_t m = 0;
    // A plain counting loop: the compiler vectorises it for every width.
    for (size_t i = 0; i < n; ++i) m += x[i] != y[i];
    return m;
}

template <Element T>
uint64_t hamming_distance(std::span<const T> a, std::span<const T> b) noexcept {
    return hamming_mismatches(a, b) + abs_diff(a.size(), b.size());
}

}  // namespace algorithms
