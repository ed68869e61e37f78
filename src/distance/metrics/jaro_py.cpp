// The Jaro and Jaro-Winkler functions; the families are in jaro.hpp.
#include "distance/metrics/jaro.hpp"

#include "distance/metrics/frame_py.hpp"
#include "distance/metrics/metrics_py.hpp"

namespace distance::metrics {
namespace {

struct JaroWinklerArgs {
    using Family = JaroWinkler;
    static constexpr py::Param option{.name = "prefix_weight", .kind = py::kw_only, .shown_default = "0.1"};
    // Absent means 0.1; anything with a float value is taken as it is (no
    // range check), and None is not absent.
    static py::Result<JaroWinkler::Option> read_option(PyObject* obj) noexcept {
        if (obj == nullptr) return JaroWinkler::Option{};
        SV_TRY(double w, py::arg("prefix_weight", py::to_f64(obj)));
        return JaroWinkler::Option{w};
    }
};

}  // namespace

SV_METRIC(Jaro, distance, jaro_distance);
SV_METRIC(Jaro, similarity, jaro_similarity);
SV_METRIC(Jaro, normalized_distance, jaro_normalized_distance);
SV_METRIC(Jaro, normalized_similarity, jaro_normalized_similarity);

SV_METRIC(JaroWinklerArgs, distance, jaro_winkler_distance);
SV_METRIC(JaroWinklerArgs, similarity, jaro_winkler_similarity);
SV_METRIC(JaroWinklerArgs, normalized_distance, jaro_winkler_normalized_distance);
SV_METRIC(JaroWinklerArgs, normalized_similarity, jaro_winkler_normalized_similarity);

}  // namespace distance::metrics
