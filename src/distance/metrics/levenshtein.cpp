// The numeric Levenshtein functions: distance under per-operation costs
// (`weights`, default unit costs), the similarity against the largest
// possible distance, and the two normalised values.
//
// A cutoff becomes a kernel bound wherever it can: the kernel then narrows
// its band to the bound or gives up early, and answers kExceeded for a pair
// that the cutoff rejects anyway.
#include <algorithm>

#include "algorithms/levenshtein.hpp"
#include "distance/metrics/bounds.hpp"
#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

using algorithms::kExceeded;
using algorithms::LevenshteinWeights;

struct Levenshtein {
    using Option = LevenshteinWeights;
    static constexpr const char* option_name = "weights";
    static constexpr bool float_scores = false;
    // The default option is the unit costs, which need no reading.
    static constexpr bool plain_call_fast_path = true;

    // None or absent: unit costs. Otherwise a tuple (insertion, deletion,
    // substitution) of unsigned 64-bit integers.
    static py::Result<Option> read_option(PyObject* obj) noexcept {
        if (obj == nullptr || obj == Py_None) return Option{};
        SV_TRY(auto items, py::arg("weights", py::to_tuple<3>(obj)));
        SV_TRY(uint64_t ins, py::arg("weights", py::to_u64(items[0])));
        SV_TRY(uint64_t del, py::arg("weights", py::to_u64(items[1])));
        SV_TRY(uint64_t rep, py::arg("weights", py::to_u64(items[2])));
        return Option{ins, del, rep};
    }
    static py::Status check(const types::Seq&, const types::Seq&, const Option&) noexcept { return py::ok(); }

    template <Kind K, class T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option& w,
                                   const Cutoff<K, false>& cutoff) {
        const uint64_t W = algorithms::levenshtein_maximum(a.size(), b.size(), w);
        if constexpr (K == Kind::distance) {
            // kExceeded is above any cutoff it answers: the frame turns it
            // into cutoff + 1.
            return algorithms::levenshtein(a, b, w, cutoff);
        } else if constexpr (K == Kind::similarity) {
            const uint64_t d = algorithms::levenshtein(a, b, w);
            return d > W ? 0 : W - d;
        } else if constexpr (K == Kind::normalized_distance) {
            const auto bound = bound_for_distance(cutoff, W);
            const uint64_t d = algorithms::levenshtein(a, b, w, bound);
            if (d == kExceeded && bound) return 1.0;
            return std::min(normalized_distance(d, W), 1.0);
        } else {
            const auto bound = bound_for_similarity(cutoff, W);
            const uint64_t d = algorithms::levenshtein(a, b, w, bound);
            if (d == kExceeded && bound) return 0.0;
            return normalized_similarity(d, W);
        }
    }
};

}  // namespace

SV_METRIC(Levenshtein, distance, levenshtein_distance,
          "levenshtein_distance(s1, s2, *, weights=None, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Levenshtein, similarity, levenshtein_similarity,
          "levenshtein_similarity(s1, s2, *, weights=None, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Levenshtein, normalized_distance, levenshtein_normalized_distance,
          "levenshtein_normalized_distance(s1, s2, *, weights=None, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Levenshtein, normalized_similarity, levenshtein_normalized_similarity,
          "levenshtein_normalized_similarity(s1, s2, *, weights=None, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace distance::metrics
