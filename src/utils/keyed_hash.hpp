// The keyed hash of callers' keys (algorithms/keyed_hash.hpp: SipHash-1-3
// under the process key) as the layers above the kernels use it, and its
// functors for the standard containers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "algorithms/keyed_hash.hpp"

namespace utils {

using algorithms::keyed_hash;
using algorithms::keyed_hash_u64;
using algorithms::parse_hash_seed;

// Hash functors for the standard containers. The string one is transparent,
// so that a std::string table can be searched with a string_view.
struct KeyedStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return static_cast<size_t>(keyed_hash(s)); }
};

struct KeyedIntHash {
    size_t operator()(uint64_t v) const noexcept { return static_cast<size_t>(keyed_hash_u64(v)); }
};

}  // namespace utils
