// The Levenshtein functions; the family is in levenshtein.hpp.
#include "distance/metrics/levenshtein.hpp"

#include "distance/metrics/frame_py.hpp"
#include "distance/metrics/metrics_py.hpp"

namespace distance::metrics {
namespace {

struct LevenshteinArgs {
    using Family = Levenshtein;
    static constexpr py::Param option{.name = "weights", .kind = py::kw_only};
    // None or absent: unit costs. Otherwise a tuple (insertion, deletion,
    // substitution) of unsigned 64-bit integers.
    static py::Result<Levenshtein::Option> read_option(PyObject* obj) noexcept {
        if (obj == nullptr || obj == Py_None) return Levenshtein::Option{};
        SV_TRY(auto items, py::arg("weights", py::to_tuple<3>(obj)));
        SV_TRY(uint64_t ins, py::arg("weights", py::to_u64(items[0])));
        SV_TRY(uint64_t del, py::arg("weights", py::to_u64(items[1])));
        SV_TRY(uint64_t rep, py::arg("weights", py::to_u64(items[2])));
        return Levenshtein::Option{ins, del, rep};
    }
};

}  // namespace

SV_METRIC(LevenshteinArgs, distance, levenshtein_distance);
SV_METRIC(LevenshteinArgs, similarity, levenshtein_similarity);
SV_METRIC(LevenshteinArgs, normalized_distance, levenshtein_normalized_distance);
SV_METRIC(LevenshteinArgs, normalized_similarity, levenshtein_normalized_similarity);

}  // namespace distance::metrics
