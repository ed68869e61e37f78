// The Hamming functions; the family is in hamming.hpp.
#include "distance/metrics/hamming.hpp"

#include "distance/metrics/frame.hpp"
#include "distance/metrics/metrics.hpp"

namespace distance::metrics {
namespace {

struct HammingArgs {
    using Family = Hamming;
    static constexpr py::Param option{.name = "pad", .kind = py::kw_only, .shown_default = "True"};
    // Absent means true; only a bool (or a NumPy boolean) is accepted.
    static py::Result<Hamming::Option> read_option(PyObject* obj) noexcept {
        if (obj == nullptr) return Hamming::Option{};
        SV_TRY(bool pad, py::arg("pad", py::to_bool(obj)));
        return Hamming::Option{pad};
    }
};

}  // namespace

SV_METRIC(HammingArgs, distance, hamming_distance);
SV_METRIC(HammingArgs, similarity, hamming_similarity);
SV_METRIC(HammingArgs, normalized_distance, hamming_normalized_distance);
SV_METRIC(HammingArgs, normalized_similarity, hamming_normalized_similarity);

}  // namespace distance::metrics
