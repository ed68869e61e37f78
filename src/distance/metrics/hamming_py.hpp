// How the Hamming functions, numeric and edit-script alike, name and read
// their option: `pad`, keyword-only, absent means true, and only a bool (or a
// NumPy boolean) is accepted.
#pragma once
#include "distance/metrics/hamming.hpp"
#include "py/args.hpp"

namespace distance::metrics {

struct HammingPad {
    static constexpr py::Param option{.name = "pad", .kind = py::kw_only, .shown_default = "True"};
    static py::Result<Hamming::Option> read_option(PyObject* obj) noexcept {
        if (obj == nullptr) return Hamming::Option{};
        SV_TRY(bool pad, py::arg("pad", py::to_bool(obj)));
        return Hamming::Option{pad};
    }
};

}  // namespace distance::metrics
