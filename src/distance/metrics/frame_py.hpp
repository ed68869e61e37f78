// The Python road shared by every metric function: bind the arguments, read
// the family's option, the processor and the cutoff, answer a missing input
// at once, process and convert both inputs, check the pair, score it with
// `evaluate` (family.hpp) and return a Python number.
//
// A family (family.hpp) needs no Python. When it has an option, a binding
// says how the option is named and read:
//
//   struct HammingArgs {
//       using Family = Hamming;
//       // keyword-only; shown_default is what the text signature shows
//       static constexpr py::Param option{.name = "pad", .kind = py::kw_only, .shown_default = "True"};
//       // obj is nullptr when the option is absent
//       static py::Result<Hamming::Option> read_option(PyObject* obj) noexcept;
//   };
//
// and each function is one line: `SV_METRIC(HammingArgs, distance, hamming_distance);`.
// A family without an option is its own binding: `SV_METRIC(Indel, ...)`.
//
// The edit-script kinds (editops, opcodes) call `edit_script<K>(a, b, option)`
// of the binding, which returns the Python object. Their binding names the
// family (for its option and check) and adds `edit_script`; they have no
// plain C entry point, so they take their own macro:
//
//   struct IndelScriptArgs {
//       using Family = Indel;
//       template <Kind K, algorithms::Element T>
//       static py::Result<py::Ref> edit_script(std::span<const T> a, std::span<const T> b,
//                                              const Indel::Option&);
//   };
//   SV_EDIT_SCRIPT_METRIC(IndelScriptArgs, editops, indel_editops);
#pragma once
#include <array>
#include <concepts>
#include <span>
#include <type_traits>
#include <variant>

#include "distance/metrics/family.hpp"
#include "distance/metrics/plain_metric.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/types.hpp"
#include "tls/runtime_tls.hpp"
#include "types/seq_py.hpp"

namespace distance::metrics {

template <class B>
concept HasOption = requires { B::option; };

// A binding names the family it serves; anything else given to SV_METRIC is
// a family without an option, and is its own binding.
template <class T>
concept NamesFamily = requires { typename T::Family; };

template <class F>
struct Bare : F {
    using Family = F;
};

template <class T>
struct BindingOf {
    using type = Bare<T>;
};
template <NamesFamily T>
struct BindingOf<T> {
    using type = T;
};
template <class T>
using binding_t = typename BindingOf<T>::type;

template <class B, Kind K, class T>
concept ScriptsAt = requires(std::span<const T> s, const typename B::Family::Option& opt) {
    { B::template edit_script<K>(s, s, opt) } -> std::same_as<py::Result<py::Ref>>;
};

// What the functions of kind K need: a family that scores every width (or,
// for the edit-script kinds, a binding that writes scripts at every width),
// and an option that is named and read, if there is one.
template <class B, Kind K>
concept BindingFor =
    NamesFamily<B> && FamilyShape<typename B::Family> &&
    (!HasOption<B> || requires(PyObject* obj) {
        { B::option } -> std::convertible_to<py::Param>;
        { B::read_option(obj) } noexcept -> std::same_as<py::Result<typename B::Family::Option>>;
    }) &&
    ((is_edit_script(K) && ScriptsAt<B, K, uint8_t> && ScriptsAt<B, K, uint32_t> && ScriptsAt<B, K, uint64_t>) ||
     (!is_edit_script(K) && Family<typename B::Family>));

template <class B, Kind K>
    requires BindingFor<B, K>
struct Metric {
    using F = typename B::Family;
    using Option = typename F::Option;
    using S = Score<K, F::float_scores>;
    static constexpr bool has_option = HasOption<B>;
    static_assert(has_option || std::is_same_v<Option, std::monostate>,
                  "a family with an option needs a binding that names and reads it");
    static constexpr bool has_cutoff = !is_edit_script(K);
    static constexpr size_t nparams = 3 + (has_option ? 1 : 0) + (has_cutoff ? 1 : 0);
    static constexpr size_t opt_i = 2, proc_i = has_option ? 3 : 2, cut_i = proc_i + 1;

    static constexpr auto make_params() {
        std::array<py::Param, nparams> p{};
        size_t i = 0;
        p[i++] = {"s1"};
        p[i++] = {"s2"};
        if constexpr (has_option) {
            p[i] = B::option;
            p[i++].kind = py::kw_only;
        }
        p[i++] = {"processor", py::kw_only};
        if (has_cutoff) p[i++] = {"score_cutoff", py::kw_only};
        return p;
    }
    static constexpr std::array<py::Param, nparams> params = make_params();

    static py::Result<Option> read_option(PyObject* obj) noexcept {
        if constexpr (has_option) return B::read_option(obj);
        else return Option{};
    }

    static PyObject* number(S v) noexcept {
        if constexpr (std::is_same_v<S, double>) return PyFloat_FromDouble(v);
        else return PyLong_FromUnsignedLongLong(v);
    }

    // The call that tight loops make: two byte-kind inputs by position, no
    // options. It gives the same result as `run` without the general road's
    // bookkeeping; anything else, or any doubt, takes `run`.
    static PyObject* call(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        if constexpr (!is_edit_script(K)) {
            std::span<const uint8_t> a, b;
            // Its catch needs the C++ runtime's thread-local block: where that
            // cannot be had, the general road raises MemoryError.
            if (kwnames == nullptr && nargs == 2 && types::plain_byte_view(args[0], a) &&
                types::plain_byte_view(args[1], b) && !(Stoppable<F> && long_pair(a.size(), b.size())) &&
                tls::take_runtime_block()) {
                const Option opt{};
                if (F::check(a.size(), b.size(), opt) == nullptr) {
                    try {
                        return number(evaluate<F, K>(a, b, opt));
                    } catch (...) {
                        // fall through: the general road reports the failure
                    }
                }
            }
        }
        return general(fname, args, nargs, kwnames);
    }

    // Out of line: inlined, its frame (the bound arguments, the converted
    // inputs, the error values) was set up and torn down by every call,
    // the tight loops' too.
    [[gnu::noinline]] static PyObject* general(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) noexcept {
        return py::entry([&] { return run(fname, args, nargs, kwnames); });
    }

    static py::Result<py::Ref> run(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        py::Args<nparams> a;
        SV_CHECK(py::bind_fast(fname, params, 2, args, nargs, kwnames, a));
        SV_TRY(Option opt, read_option(has_option ? a[opt_i] : nullptr));
        PyObject* processor = a[proc_i];
        Cutoff<K, F::float_scores> cutoff;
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
            else return py::check(number(missing_value<K, F::float_scores>()));
        }
        SV_TRY(types::ProcessedArgs processed, types::get_processed_args(s1, s2, processor));
        SV_TRY(types::Seq seq1, types::extract_single(processed.s1.get()));
        SV_TRY(types::Seq seq2, types::extract_single(processed.s2.get()));
        if (const char* problem = F::check(seq1.size(), seq2.size(), opt)) return py::Error::value_error(problem);
        if constexpr (is_edit_script(K)) {
            return types::visit_widened(seq1, seq2, [&](auto x, auto y) {
                return B::template edit_script<K>(x, y, opt);
            });
        } else {
            if constexpr (Stoppable<F>) {
                if (long_pair(seq1.size(), seq2.size())) {
                    py::Interrupt interrupt;
                    S v{};
                    SV_CHECK(interrupt.run([&] { v = evaluate<F, K>(seq1, seq2, opt, cutoff, interrupt); }));
                    return py::check(number(v));
                }
            }
            return py::check(number(evaluate<F, K>(seq1, seq2, opt, cutoff)));
        }
    }

    template <py::Literal Name>
    static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        return call(Name.s, args, nargs, kwnames);
    }

    // The method record of the function called Name, its docstring the text
    // signature built from `params`.
    template <py::Literal Name>
    static PyMethodDef def() noexcept {
        return py::fastcall_def(Name.s, &entry<Name>, py::TextSignature<Name, params>::text.data());
    }
};

// Defines the method record `<fname>_def` of one metric function; Fam is a
// family without an option or a binding. A numeric kind also gets its plain
// C entry point `sorvane_<fname>` (cabi/plain.hpp) from the same family.
#define SV_METRIC_DEF(Fam, kind, fname)                                                                       \
    PyMethodDef fname##_def =                                                                                 \
        ::distance::metrics::Metric<::distance::metrics::binding_t<Fam>, ::distance::metrics::Kind::kind>::def< \
            #fname>()
#define SV_METRIC(Fam, kind, fname)                                                                           \
    static_assert(!::distance::metrics::is_edit_script(::distance::metrics::Kind::kind),                     \
                  "edit-script kinds return objects: SV_EDIT_SCRIPT_METRIC");                                 \
    SV_PLAIN_ENTRY(fname, ::distance::metrics::PlainMetric<typename ::distance::metrics::binding_t<Fam>::Family, \
                                                           ::distance::metrics::Kind::kind>);                 \
    SV_METRIC_DEF(Fam, kind, fname)
// The same for the kinds that return an edit script, which have no plain
// entry point.
#define SV_EDIT_SCRIPT_METRIC(Fam, kind, fname) SV_METRIC_DEF(Fam, kind, fname)

}  // namespace distance::metrics
