// The four Gotoh measures from the affine-gap program (algorithms/gotoh.hpp):
// penalties are given as floats and held in integer hundredths, the results
// are floats, and each measure has its own cutoff rule.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>

#include "algorithms/gotoh.hpp"

namespace distance::gotoh {

enum class Measure { distance, similarity, normalized_distance, normalized_similarity };

// A penalty in hundredths: v * 100.0, truncated towards zero. Negative and
// NaN give 0, and anything from 2^64 up gives 2^64 - 1. (0.29 gives 28:
// 0.29 * 100.0 is just below 29.)
inline uint64_t penalty_hundredths(double v) noexcept {
    const double x = v * 100.0;
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

// The value of a measure for (distance, maximum) in hundredths, after the
// cutoff rule. A NaN cutoff compares false everywhere and changes nothing.
template <Measure M>
double score(const algorithms::GotohResult& r, std::optional<double> cutoff) noexcept {
    const double d = static_cast<double>(r.distance);
    const double mx = static_cast<double>(r.maximum);
    if constexpr (M == Measure::distance) {
        const double v = d / 100.0;
        return cutoff && v > *cutoff ? *cutoff + 1.0 : v;
    } else if constexpr (M == Measure::similarity) {
        const double v = r.maximum == 0 ? 0.0 : (mx - d) / 100.0;
        return cutoff && v < *cutoff ? 0.0 : v;
    } else if constexpr (M == Measure::normalized_distance) {
        const double v = r.maximum == 0 ? 0.0 : d / mx;
        return cutoff && v > *cutoff ? 1.0 : v;
    } else {
        const double v = r.maximum == 0 ? 1.0 : 1.0 - d / mx;
        return cutoff && v < *cutoff ? 0.0 : v;
    }
}

}  // namespace distance::gotoh
