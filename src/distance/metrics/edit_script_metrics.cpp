// The eight edit-script functions: `levenshtein_editops`, `hamming_editops`,
// `indel_editops`, `lcs_seq_editops` and their `_opcodes` twins. They take
// the road of every metric function, without a cutoff, and a missing input
// is an error. The traceback's records become the `Editops` object as they
// are; the `_opcodes` functions convert them to runs first.
//
// `indel_*` and `lcs_seq_*` share one traceback: an LCS alignment is an
// Indel alignment.
#include <utility>
#include <vector>

#include "algorithms/indel_trace.hpp"
#include "algorithms/levenshtein_trace.hpp"
#include "distance/edits/records_py.hpp"
#include "distance/metrics/frame.hpp"
#include "distance/metrics/edit_script_metrics.hpp"

namespace distance::metrics {
namespace {

template <Kind K>
py::Result<py::Ref> script_object(std::vector<edits::Editop>&& ops, uint64_t l1, uint64_t l2) {
    if constexpr (K == Kind::editops) {
        return edits::into_pyobject(edits::Editops{std::move(ops), l1, l2});
    } else {
        edits::Opcodes runs{{}, l1, l2};
        const edits::Fault fault = edits::editops_to_opcodes(ops, l1, l2, runs.ops);
        if (fault != edits::Fault::none) return edits::fault_error(fault);
        std::vector<edits::Editop>().swap(ops);
        return edits::into_pyobject(std::move(runs));
    }
}

struct LevenshteinScript : NoOption {
    template <Kind K, class T>
    static py::Result<py::Ref> edit_script(std::span<const T> a, std::span<const T> b, const Option&) {
        return script_object<K>(algorithms::levenshtein_editops_trace(a, b), a.size(), b.size());
    }
};

struct IndelScript : NoOption {
    template <Kind K, class T>
    static py::Result<py::Ref> edit_script(std::span<const T> a, std::span<const T> b, const Option&) {
        return script_object<K>(algorithms::indel_editops_trace(a, b), a.size(), b.size());
    }
};

struct HammingScript {
    struct Option {
        bool pad = true;
    };
    static constexpr const char* option_name = "pad";
    static constexpr bool float_scores = false;
    static constexpr bool plain_call_fast_path = false;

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
    static py::Result<py::Ref> edit_script(std::span<const T> a, std::span<const T> b, const Option&) {
        return script_object<K>(algorithms::hamming_editops_trace(a, b), a.size(), b.size());
    }
};

}  // namespace

SV_METRIC(LevenshteinScript, editops, levenshtein_editops, "levenshtein_editops(s1, s2, *, processor=None)\n--\n\n");
SV_METRIC(LevenshteinScript, opcodes, levenshtein_opcodes, "levenshtein_opcodes(s1, s2, *, processor=None)\n--\n\n");
SV_METRIC(HammingScript, editops, hamming_editops, "hamming_editops(s1, s2, *, pad=True, processor=None)\n--\n\n");
SV_METRIC(HammingScript, opcodes, hamming_opcodes, "hamming_opcodes(s1, s2, *, pad=True, processor=None)\n--\n\n");
SV_METRIC(IndelScript, editops, indel_editops, "indel_editops(s1, s2, *, processor=None)\n--\n\n");
SV_METRIC(IndelScript, opcodes, indel_opcodes, "indel_opcodes(s1, s2, *, processor=None)\n--\n\n");
SV_METRIC(IndelScript, editops, lcs_seq_editops, "lcs_seq_editops(s1, s2, *, processor=None)\n--\n\n");
SV_METRIC(IndelScript, opcodes, lcs_seq_opcodes, "lcs_seq_opcodes(s1, s2, *, processor=None)\n--\n\n");

}  // namespace distance::metrics
