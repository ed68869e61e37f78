// Lengths of the common leading and trailing runs of two sequences, on the
// word-at-a-time scans of common.hpp that the edit-distance kernels use to
// strip their inputs.
#pragma once
#include <cstdint>
#include <span>

#include "algorithms/common.hpp"

namespace algorithms {

template <Element T>
uint64_t common_prefix_length(std::span<const T> a, std::span<const T> b) noexcept {
    return common_prefix(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}

template <Element T>
uint64_t common_suffix_length(std::span<const T> a, std::span<const T> b) noexcept {
    return common_suffix(a.data(), a.size(), b.data(), b.size());
}

}  // namespace algorithms
