// The Jaro and Jaro-Winkler families. Every kind is a float: the similarity
// is already on the 0-1 scale, so the normalised kinds give the same values
// as the plain ones and differ only in what a missing input gives.
// Distances are 1 - similarity.
#pragma once
#include "algorithms/jaro.hpp"
#include "distance/metrics/family.hpp"

namespace distance::metrics {

template <Kind K>
double from_similarity(double s) noexcept {
    if constexpr (is_distance_like(K)) return 1.0 - s;
    else return s;
}

// Both scan a window of half the longer input per element: seconds for two
// texts of a million.
struct Jaro : NoOption {
    static constexpr bool float_scores = true;
    static constexpr bool stoppable = true;

    template <Kind K, algorithms::Element T>
    static double compute(std::span<const T> a, std::span<const T> b, const Option& opt, const Cutoff<K, true>& c) {
        return compute<K>(a, b, opt, c, parallel::Stop::never());
    }
    template <Kind K, algorithms::Element T>
    static double compute(std::span<const T> a, std::span<const T> b, const Option&, const Cutoff<K, true>&,
                          parallel::Stop& stop) {
        return from_similarity<K>(algorithms::jaro(a, b, stop));
    }
};
static_assert(Family<Jaro>);

struct JaroWinkler {
    struct Option {
        double prefix_weight = 0.1;
    };
    static constexpr bool float_scores = true;
    static constexpr bool stoppable = true;
    static constexpr const char* check(size_t, size_t, const Option&) noexcept { return nullptr; }

    template <Kind K, algorithms::Element T>
    static double compute(std::span<const T> a, std::span<const T> b, const Option& opt, const Cutoff<K, true>& c) {
        return compute<K>(a, b, opt, c, parallel::Stop::never());
    }
    template <Kind K, algorithms::Element T>
    static double compute(std::span<const T> a, std::span<const T> b, const Option& opt, const Cutoff<K, true>&,
                          parallel::Stop& stop) {
        return from_similarity<K>(algorithms::jaro_winkler(a, b, opt.prefix_weight, stop));
    }
};
static_assert(Family<JaroWinkler>);

}  // namespace distance::metrics
