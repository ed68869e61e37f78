// The eight edit-script functions: `levenshtein_editops`, `hamming_editops`,
// `indel_editops`, `lcs_seq_editops` and their `_opcodes` twins. They take
// the road of every metric function (frame_py.hpp) without a cutoff, and a
// missing input is an error. The native script (edit_scripts.hpp) becomes
// the `Editops` or `Opcodes` object as it is.
#include "distance/metrics/edit_script_metrics_py.hpp"

#include "distance/edits/records_py.hpp"
#include "distance/metrics/edit_scripts.hpp"
#include "distance/metrics/frame_py.hpp"
#include "distance/metrics/hamming_py.hpp"

namespace distance::metrics {
namespace {

template <class S>
struct ScriptArgs {
    using Family = typename S::Family;
    template <Kind K, algorithms::Element T>
    static py::Result<py::Ref> edit_script(std::span<const T> a, std::span<const T> b,
                                           const typename Family::Option&) {
        Script<K> script;
        const edits::Fault fault = metrics::edit_script<S, K>(a, b, script);
        if (fault != edits::Fault::none) return edits::fault_error(fault);
        return edits::into_pyobject(std::move(script));
    }
};

// The option as the numeric Hamming functions read it.
struct HammingScriptArgs : ScriptArgs<HammingScripts>, HammingPad {};

}  // namespace

SV_EDIT_SCRIPT_METRIC(ScriptArgs<LevenshteinScripts>, editops, levenshtein_editops);
SV_EDIT_SCRIPT_METRIC(ScriptArgs<LevenshteinScripts>, opcodes, levenshtein_opcodes);
SV_EDIT_SCRIPT_METRIC(HammingScriptArgs, editops, hamming_editops);
SV_EDIT_SCRIPT_METRIC(HammingScriptArgs, opcodes, hamming_opcodes);
SV_EDIT_SCRIPT_METRIC(ScriptArgs<IndelScripts>, editops, indel_editops);
SV_EDIT_SCRIPT_METRIC(ScriptArgs<IndelScripts>, opcodes, indel_opcodes);
SV_EDIT_SCRIPT_METRIC(ScriptArgs<LcsSeqScripts>, editops, lcs_seq_editops);
SV_EDIT_SCRIPT_METRIC(ScriptArgs<LcsSeqScripts>, opcodes, lcs_seq_opcodes);

}  // namespace distance::metrics
