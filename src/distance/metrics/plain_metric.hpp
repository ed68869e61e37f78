// The plain C entry point of a metric function (cabi/plain.hpp): two UTF-8
// texts in, the family's score out, as the Python function answers a call
// with two positional texts.
#pragma once
#include <optional>

#include "cabi/plain.hpp"
#include "distance/metrics/family.hpp"

namespace distance::metrics {

// One metric function: the family F's kind K with the option's default and
// no cutoff, as a call with two positional texts scores it.
template <class F, Kind K>
struct PlainMetric {
    using S = Score<K, F::float_scores>;
    static cabi::plain_t<S> call(const char* s1, size_t len1, const char* s2, size_t len2) noexcept {
        auto score = [](const auto& a, const auto& b) -> std::optional<S> {
            const typename F::Option opt{};
            if (F::check(a.size(), b.size(), opt) != nullptr) return std::nullopt;  // the general road says why
            // A long pair goes to the Python function, which Ctrl-C can
            // stop: here no signal handler can run until the table is done.
            if constexpr (Stoppable<F>) {
                if (long_pair(a.size(), b.size())) return std::nullopt;
            }
            return evaluate<F, K>(a, b, opt);
        };
        return cabi::run<S>(s1, len1, s2, len2, score, score);
    }
};

}  // namespace distance::metrics
