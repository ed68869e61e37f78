// The numeric Hamming functions: positions that differ over the common
// length, plus (with `pad`, the default) the surplus of the longer input.
// Without `pad` only inputs of equal length are compared. No kernel: one
// pass over the common length.
#include <algorithm>

#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

template <class T>
uint64_t mismatches(std::span<const T> a, std::span<const T> b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    const T* x = a.data();
    const T* y = b.data();
    uint64_t m = 0;
    // A plain counting loop: the compiler vectorises it for every width.
    for (size_t i = 0; i < n; ++i) m += x[i] != y[i];
    return m;
}

struct Hamming {
    struct Option {
        bool pad = true;
    };
    static constexpr const char* option_name = "pad";
    static constexpr bool float_scores = false;
    // The default (pad) has no length check to skip.
    static constexpr bool plain_call_fast_path = true;

    // Absent means true; only a bool (or a NumPy boolean) is accepted.
    static py::Result<Option> read_option(PyObject* obj) noexcept {
        if (obj == nullptr) return Option{};
        SV_TRY(bool pad, py::arg("pad", py::to_bool(obj)));
        return Option{pad};
    }
    static py::Status check(const types::Seq& a, const types::Seq& b, const Option& opt) noexcept {
        if (!opt.pad && a.size() != b.size()) return py::Error::value_error("Sequences are not the same length.");
        return py::ok();
    }

    template <Kind K, class T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>&) noexcept {
        // Without pad the lengths are equal here, so the surplus is 0.
        const uint64_t l1 = a.size(), l2 = b.size();
        const uint64_t d = mismatches(a, b) + (l1 > l2 ? l1 - l2 : l2 - l1);
        const uint64_t n = std::max(l1, l2);
        if constexpr (K == Kind::distance) return d;
        else if constexpr (K == Kind::similarity) return d > n ? 0 : n - d;
        else if constexpr (K == Kind::normalized_distance) return normalized_distance(d, n);
        else return normalized_similarity(d, n);
    }
};

}  // namespace

SV_METRIC(Hamming, distance, hamming_distance,
          "hamming_distance(s1, s2, *, pad=True, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Hamming, similarity, hamming_similarity,
          "hamming_similarity(s1, s2, *, pad=True, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Hamming, normalized_distance, hamming_normalized_distance,
          "hamming_normalized_distance(s1, s2, *, pad=True, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Hamming, normalized_similarity, hamming_normalized_similarity,
          "hamming_normalized_similarity(s1, s2, *, pad=True, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace distance::metrics
