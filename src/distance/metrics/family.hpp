// What a metric family is, without Python: the result kinds, their score
// types and cutoffs, the normalisation, the cutoff rules, and the contract
// every family satisfies (the `Family` concept). Single calls from Python
// (frame_py.hpp), the ratio scorers, cdist and the join all score a pair
// through `evaluate`, so that they agree to the last bit.
//
// A family is a struct:
//
//   struct Prefix {
//       using Option = std::monostate;          // or the option's own type;
//                                               // Option{} is its default
//       static constexpr bool float_scores = false;  // true: every kind is a float
//       // nullptr when the pair can be scored, else the ValueError's message
//       static const char* check(size_t len1, size_t len2, const Option&) noexcept;
//       template <Kind K, algorithms::Element T>
//       static Score<K, float_scores> compute(std::span<const T> a, std::span<const T> b,
//                                             const Option&, const Cutoff<K, float_scores>&);
//   };
//   static_assert(Family<Prefix>);
//
// (`NoOption` supplies the first three for a family without an option).
// `compute` answers the four numeric kinds for every element width; it may
// honour the cutoff early (a kernel bound) and may throw std::bad_alloc, and
// nothing else. The static_assert after a definition reports a mistake there
// rather than inside the binding's templates.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "algorithms/common.hpp"
#include "parallel/stop.hpp"
#include "types/seq.hpp"

namespace distance::metrics {

enum class Kind { distance, similarity, normalized_distance, normalized_similarity, editops, opcodes };

constexpr bool is_normalized(Kind k) { return k == Kind::normalized_distance || k == Kind::normalized_similarity; }
constexpr bool is_edit_script(Kind k) { return k == Kind::editops || k == Kind::opcodes; }
constexpr bool is_distance_like(Kind k) { return k == Kind::distance || k == Kind::normalized_distance; }

// Integer results for the plain kinds, floats for the normalised kinds and
// for every kind of a family with float scores.
template <Kind K, bool FloatScores>
constexpr bool float_result = FloatScores || is_normalized(K);

template <Kind K, bool FloatScores>
using Score = std::conditional_t<float_result<K, FloatScores>, double, uint64_t>;

template <Kind K, bool FloatScores>
using Cutoff = std::optional<Score<K, FloatScores>>;

// x / N and 1 - x / N, with N = 0 giving 0.0 and 1.0. The similarity is one
// minus the quotient on purpose (1 - 1/3 is 0.6666666666666667).
inline double normalized_distance(uint64_t x, uint64_t n) noexcept {
    return n == 0 ? 0.0 : static_cast<double>(x) / static_cast<double>(n);
}
inline double normalized_similarity(uint64_t x, uint64_t n) noexcept {
    return n == 0 ? 1.0 : 1.0 - static_cast<double>(x) / static_cast<double>(n);
}

// The cutoff rules of the result kinds. A family may already have applied
// them (a kernel that honours a bound); applying them again changes nothing.
// A NaN cutoff rejects nothing, and a score equal to the cutoff passes.
template <Kind K, bool FloatScores>
Score<K, FloatScores> apply_cutoff(Score<K, FloatScores> v, const Cutoff<K, FloatScores>& c) noexcept {
    if (!c) return v;
    if constexpr (float_result<K, FloatScores>) {
        if constexpr (is_distance_like(K)) return v > *c ? 1.0 : v;
        else return v < *c ? 0.0 : v;
    } else if constexpr (K == Kind::distance) {
        // c + 1 cannot wrap: a distance above c exists only when c < 2^64 - 1.
        return v > *c ? *c + 1 : v;
    } else {
        return v;  // integer similarities: the family decides
    }
}

// What a kind answers when an input is missing (None, NaN, "<NA>").
template <Kind K, bool FloatScores>
Score<K, FloatScores> missing_value() noexcept {
    if constexpr (K == Kind::normalized_distance) return 1.0;
    else if constexpr (float_result<K, FloatScores>) return 0.0;
    else return 0;
}

// The first members of a family without an option.
struct NoOption {
    using Option = std::monostate;
    static constexpr bool float_scores = false;
    static constexpr const char* check(size_t, size_t, const Option&) noexcept { return nullptr; }
};

template <class F, Kind K, class T>
concept ComputesKind = requires(std::span<const T> s, const typename F::Option& opt,
                                const Cutoff<K, F::float_scores>& cutoff) {
    { F::template compute<K>(s, s, opt, cutoff) } -> std::same_as<Score<K, F::float_scores>>;
};

template <class F, Kind K>
concept ComputesEveryWidth = ComputesKind<F, K, uint8_t> && ComputesKind<F, K, uint32_t> && ComputesKind<F, K, uint64_t>;

// What every family states about its inputs, whatever it computes: its
// option, its score type and the check of a pair. (Functions that return
// edit scripts rather than scores need no more than this.)
template <class F>
concept FamilyShape =
    requires {
        typename F::Option;
        typename std::bool_constant<F::float_scores>;
    } && std::default_initializable<typename F::Option> && std::copy_constructible<typename F::Option> &&
    requires(size_t n, const typename F::Option& opt) {
        { F::check(n, n, opt) } noexcept -> std::same_as<const char*>;
    };

template <class F>
concept Family = FamilyShape<F> && ComputesEveryWidth<F, Kind::distance> && ComputesEveryWidth<F, Kind::similarity> &&
                 ComputesEveryWidth<F, Kind::normalized_distance> &&
                 ComputesEveryWidth<F, Kind::normalized_similarity>;

// The score of one pair with the cutoff rule of the kind applied. The caller
// has run F::check on the pair. May throw std::bad_alloc. Always inlined: a
// call of its own cost the Python functions' calls on two short words a
// tenth of their native work.
template <Family F, Kind K, algorithms::Element T>
[[gnu::always_inline]] inline Score<K, F::float_scores> evaluate(std::span<const T> a, std::span<const T> b, const typename F::Option& opt = {},
                                   const Cutoff<K, F::float_scores>& cutoff = {}) {
    return apply_cutoff<K, F::float_scores>(F::template compute<K>(a, b, opt, cutoff), cutoff);
}

// The same for two converted inputs of any kinds, compared at one width.
template <Family F, Kind K>
Score<K, F::float_scores> evaluate(const types::Seq& a, const types::Seq& b, const typename F::Option& opt = {},
                                   const Cutoff<K, F::float_scores>& cutoff = {}) {
    return types::visit_widened(a, b, [&](auto x, auto y) { return evaluate<F, K>(x, y, opt, cutoff); });
}

// A family whose kernel can run for seconds on one pair (a full table over
// two long inputs) says `static constexpr bool stoppable = true` and has a
// `compute(a, b, opt, cutoff, stop)` beside the plain one, which throws
// parallel::Stopped when `stop` ends the call.
template <class F>
concept Stoppable = requires {
    { F::stoppable } -> std::convertible_to<bool>;
} && F::stoppable;

using algorithms::long_pair;

template <Family F, Kind K>
    requires Stoppable<F>
Score<K, F::float_scores> evaluate(const types::Seq& a, const types::Seq& b, const typename F::Option& opt,
                                   const Cutoff<K, F::float_scores>& cutoff, parallel::Stop& stop) {
    return types::visit_widened(a, b, [&](auto x, auto y) {
        return apply_cutoff<K, F::float_scores>(F::template compute<K>(x, y, opt, cutoff, stop), cutoff);
    });
}

}  // namespace distance::metrics
