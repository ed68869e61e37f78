// The road shared by every metric function: bind the arguments, read the
// family's option, the processor and the cutoff, answer a missing input at
// once, process and convert both inputs, widen them to one element width,
// compute, apply the cutoff rule of the result kind, and return a Python
// number.
//
// A family is a struct that says what is particular to it:
//
//   struct Prefix {
//       using Option = std::monostate;                 // or its option's type
//       static constexpr const char* option_name = nullptr;
//       static constexpr bool float_scores = false;    // jaro-like families
//       static constexpr bool plain_call_fast_path = true; // Option{} is the default
//                                                          // and needs no check
//       static py::Result<Option> read_option(PyObject* obj);  // obj may be null
//       static py::Status check(const types::Seq&, const types::Seq&, const Option&);
//       template <Kind K, class T>
//       static auto compute(std::span<const T> a, std::span<const T> b,
//                           const Option&, const Cutoff<K, float_scores>& cutoff);
//   };
//
// and its functions are `Metric<Family, Kind::...>::call`.
#pragma once
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "py/args.hpp"
#include "py/types.hpp"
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

// The cutoff rules of the result kinds. Each family may already have applied
// them (a kernel that honours a bound); applying them again changes nothing.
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

template <Kind K, bool FloatScores>
Score<K, FloatScores> missing_value() noexcept {
    if constexpr (K == Kind::normalized_distance) return 1.0;
    else if constexpr (float_result<K, FloatScores>) return 0.0;
    else return 0;
}

struct NoOption {
    using Option = std::monostate;
    // A family whose default option value needs no check and no reading may
    // answer two plain byte-kind inputs directly (see Metric::call).
    static constexpr bool plain_call_fast_path = true;
    static constexpr const char* option_name = nullptr;
    static constexpr bool float_scores = false;
    static py::Result<Option> read_option(PyObject*) noexcept { return Option{}; }
    static py::Status check(const types::Seq&, const types::Seq&, const Option&) noexcept { return py::ok(); }
};

template <class Fam, Kind K>
struct Metric {
    static constexpr bool has_option = Fam::option_name != nullptr;
    static constexpr bool has_cutoff = !is_edit_script(K);
    static constexpr size_t nparams = 3 + (has_option ? 1 : 0) + (has_cutoff ? 1 : 0);
    static constexpr size_t opt_i = 2, proc_i = has_option ? 3 : 2, cut_i = proc_i + 1;

    static constexpr auto make_params() {
        std::array<py::Param, nparams> p{};
        size_t i = 0;
        p[i++] = {"s1"};
        p[i++] = {"s2"};
        if (has_option) p[i++] = {Fam::option_name, py::kw_only};
        p[i++] = {"processor", py::kw_only};
        if (has_cutoff) p[i++] = {"score_cutoff", py::kw_only};
        return p;
    }
    static constexpr std::array<py::Param, nparams> params = make_params();

    using S = Score<K, Fam::float_scores>;

    static py::Result<py::Ref> to_python(S v) noexcept {
        if constexpr (std::is_same_v<S, double>) return py::check(PyFloat_FromDouble(v));
        else return py::check(PyLong_FromUnsignedLongLong(v));
    }

    // The call that tight loops make: two byte-kind inputs by position, no
    // options. It gives the same result as `run` without the general road's
    // bookkeeping; anything else, or any doubt, takes `run`.
    static PyObject* call(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        if constexpr (!is_edit_script(K) && Fam::plain_call_fast_path) {
            std::span<const uint8_t> a, b;
            if (kwnames == nullptr && nargs == 2 && types::plain_byte_view(args[0], a) &&
                types::plain_byte_view(args[1], b)) {
                try {
                    typename Fam::Option opt{};
                    const S v = Fam::template compute<K>(a, b, opt, Cutoff<K, Fam::float_scores>{});
                    if constexpr (std::is_same_v<S, double>) return PyFloat_FromDouble(v);
                    else return PyLong_FromUnsignedLongLong(v);
                } catch (...) {
                    // fall through: the general road reports the failure
                }
            }
        }
        return py::entry([&] { return run(fname, args, nargs, kwnames); });
    }

    static py::Result<py::Ref> run(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        py::Args<nparams> a;
        SV_CHECK(py::bind_fast(fname, params, 2, args, nargs, kwnames, a));
        SV_TRY(typename Fam::Option opt, Fam::read_option(has_option ? a[opt_i] : nullptr));
        PyObject* processor = a[proc_i];
        Cutoff<K, Fam::float_scores> cutoff;
        if constexpr (has_cutoff) {
            if constexpr (std::is_same_v<S, double>) {
                SV_TRY(cutoff, py::optional_arg("score_cutoff", a[cut_i], py::to_f64));
            } else {
                SV_TRY(cutoff, py::optional_arg("score_cutoff", a[cut_i], py::to_u64));
            }
        }
        PyObject* s1 = a[0];
        PyObject* s2 = a[1];
        if (types::is_none(s1) || types::is_none(s2)) {
            if constexpr (is_edit_script(K)) return py::Error::type_error("expected str, bytes, or sequence");
            else return to_python(missing_value<K, Fam::float_scores>());
        }
        SV_TRY(types::ProcessedArgs processed, types::get_processed_args(s1, s2, processor));
        SV_TRY(types::Seq seq1, types::extract_single(processed.s1.get()));
        SV_TRY(types::Seq seq2, types::extract_single(processed.s2.get()));
        SV_CHECK(Fam::check(seq1, seq2, opt));
        if constexpr (is_edit_script(K)) {
            return types::visit_widened(seq1, seq2, [&](auto x, auto y) {
                return Fam::template edit_script<K>(x, y, opt);
            });
        } else {
            const S v = types::visit_widened(seq1, seq2, [&](auto x, auto y) -> S {
                return Fam::template compute<K>(x, y, opt, cutoff);
            });
            return to_python(apply_cutoff<K, Fam::float_scores>(v, cutoff));
        }
    }
};

// Defines the method record `<name>_def` of one metric function.
#define SV_METRIC(Fam, kind, fname, doc)                                                                \
    PyMethodDef fname##_def = py::fastcall_def(                                                         \
        #fname,                                                                                         \
        [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* { \
            return ::distance::metrics::Metric<Fam, ::distance::metrics::Kind::kind>::call(             \
                #fname, args, nargs, kwnames);                                                          \
        },                                                                                              \
        doc)

}  // namespace distance::metrics
