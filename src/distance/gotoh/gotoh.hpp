// The four Gotoh measures from the affine-gap program (algorithms/gotoh.hpp):
// penalties are given as floats and held in integer hundredths, the results
// are floats, and each measure has its cutoff rule.
#pragma once
#include <cstdint>
#include <optional>

#include "algorithms/gotoh.hpp"
#include "distance/metrics/family.hpp"
#include "distance/same_kind.hpp"
#include "types/seq.hpp"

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

// A pair long enough to be given a stop (a full table, as the metric
// families that take one).
inline bool is_long(const types::Seq& s1, const types::Seq& s2) noexcept {
    return metrics::long_pair(s1.size(), s2.size());
}

// (distance, maximum) in hundredths of two sequences, or nothing when they
// are of different kinds. Throws parallel::Stopped when `stop` ends the call.
inline std::optional<algorithms::GotohResult> gotoh_raw(const types::Seq& s1, const types::Seq& s2, uint64_t open,
                                                        uint64_t extend,
                                                        parallel::Stop& stop = parallel::Stop::never()) {
    if (s1.kind() != s2.kind()) return std::nullopt;
    return visit_same_kind(s1, s2, [&](auto a, auto b) { return algorithms::gotoh(a, b, open, extend, stop); });
}

// The value of a measure for (distance, maximum) in hundredths, after its
// cutoff rule. The distance gives c + 1.0 above the cutoff; the other three
// follow the rules of the metric kinds they are named after. A NaN cutoff
// changes nothing.
template <Measure M>
double score(const algorithms::GotohResult& r, std::optional<double> cutoff) noexcept {
    using metrics::Kind;
    if constexpr (M == Measure::distance) {
        const double v = static_cast<double>(r.distance) / 100.0;
        return cutoff && v > *cutoff ? *cutoff + 1.0 : v;
    } else if constexpr (M == Measure::similarity) {
        // The difference of the two values as floats, not of the integers.
        const double v =
            r.maximum == 0 ? 0.0 : (static_cast<double>(r.maximum) - static_cast<double>(r.distance)) / 100.0;
        return metrics::apply_cutoff<Kind::similarity, true>(v, cutoff);
    } else if constexpr (M == Measure::normalized_distance) {
        return metrics::apply_cutoff<Kind::normalized_distance, true>(
            metrics::normalized_distance(r.distance, r.maximum), cutoff);
    } else {
        return metrics::apply_cutoff<Kind::normalized_similarity, true>(
            metrics::normalized_similarity(r.distance, r.maximum), cutoff);
    }
}

}  // namespace distance::gotoh
