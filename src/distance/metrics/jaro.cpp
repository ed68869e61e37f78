// The Jaro and Jaro-Winkler functions. Every kind returns a float: the
// similarity is already on the 0-1 scale, so the normalised kinds give the
// same values as the plain ones and differ only in what a missing input
// returns (which the frame decides). Distances are 1 - similarity.
#include "algorithms/jaro.hpp"
#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

template <Kind K>
double from_similarity(double s) noexcept {
    if constexpr (is_distance_like(K)) return 1.0 - s;
    else return s;
}

struct Jaro : NoOption {
    static constexpr bool float_scores = true;

    template <Kind K, class T>
    static double compute(std::span<const T> a, std::span<const T> b, const Option&, const Cutoff<K, true>&) {
        return from_similarity<K>(algorithms::jaro(a, b));
    }
};

struct JaroWinkler {
    struct Option {
        double prefix_weight = 0.1;
    };
    static constexpr const char* option_name = "prefix_weight";
    static constexpr bool float_scores = true;
    // The default weight needs no reading.
    static constexpr bool plain_call_fast_path = true;

    // Absent means 0.1; anything with a float value is taken as it is (no
    // range check), and None is not absent.
    static py::Result<Option> read_option(PyObject* obj) noexcept {
        if (obj == nullptr) return Option{};
        SV_TRY(double w, py::arg("prefix_weight", py::to_f64(obj)));
        return Option{w};
    }
    static py::Status check(const types::Seq&, const types::Seq&, const Option&) noexcept { return py::ok(); }

    template <Kind K, class T>
    static double compute(std::span<const T> a, std::span<const T> b, const Option& opt, const Cutoff<K, true>&) {
        return from_similarity<K>(algorithms::jaro_winkler(a, b, opt.prefix_weight));
    }
};

}  // namespace

SV_METRIC(Jaro, distance, jaro_distance, "jaro_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Jaro, similarity, jaro_similarity, "jaro_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Jaro, normalized_distance, jaro_normalized_distance,
          "jaro_normalized_distance(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(Jaro, normalized_similarity, jaro_normalized_similarity,
          "jaro_normalized_similarity(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(JaroWinkler, distance, jaro_winkler_distance,
          "jaro_winkler_distance(s1, s2, *, prefix_weight=0.1, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(JaroWinkler, similarity, jaro_winkler_similarity,
          "jaro_winkler_similarity(s1, s2, *, prefix_weight=0.1, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(JaroWinkler, normalized_distance, jaro_winkler_normalized_distance,
          "jaro_winkler_normalized_distance(s1, s2, *, prefix_weight=0.1, processor=None, score_cutoff=None)\n--\n\n");
SV_METRIC(JaroWinkler, normalized_similarity, jaro_winkler_normalized_similarity,
          "jaro_winkler_normalized_similarity(s1, s2, *, prefix_weight=0.1, processor=None, "
          "score_cutoff=None)\n--\n\n");

}  // namespace distance::metrics
