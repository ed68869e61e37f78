// The one entry of the interpreter into the module. `PyInit__sorvane` builds
// the module once per process and the module body adds every class and
// function to one flat namespace, in the fixed order of `registrations`,
// recording each name in `__all__`.
#include <cstdlib>
#include <string>

#include "batch/batch_py.hpp"
#include "bm25/bm25_py.hpp"
#include "cabi/pypy_road_py.hpp"
#include "distance/bktree/bktree_py.hpp"
#include "distance/edits/records_py.hpp"
#include "distance/gotoh/gotoh_py.hpp"
#include "distance/metrics/edit_script_metrics_py.hpp"
#include "distance/metrics/metrics_py.hpp"
#include "distance/ngram/ngram_py.hpp"
#include "distance/phonetic/phonetic_py.hpp"
#include "hybrid/cosine_py.hpp"
#include "hybrid/hybrid_py.hpp"
#include "join/join_py.hpp"
#include "py/interrupt.hpp"
#include "py/types.hpp"
#include "scorers/scorers_py.hpp"
#include "utils/default_process_py.hpp"
#include "utils/keyed_hash.hpp"

namespace {

using py::Status;

// One step of the module body: add a class (its type, created on first use),
// add a function (from its method record), or hand the module to an area
// that adds a group of objects itself.
struct Registration {
    const char* class_name = nullptr;
    py::Result<PyTypeObject*> (*type)() = nullptr;
    PyMethodDef* function = nullptr;
    Status (*registrar)(PyObject* module) = nullptr;
};

constexpr Registration fn(PyMethodDef& def) { return Registration{nullptr, nullptr, &def, nullptr}; }
constexpr Registration cls(const char* name, py::Result<PyTypeObject*> (*type)()) {
    return Registration{name, type, nullptr, nullptr};
}
constexpr Registration group(Status (*registrar)(PyObject*)) { return Registration{nullptr, nullptr, nullptr, registrar}; }

// The registration order is part of the module's interface (`__all__`).
// Objects that are not built yet have no row.
const Registration registrations[] = {
    // edit-operation records
    cls("Editop", distance::edits::editop_type),
    cls("Editops", distance::edits::editops_type),
    cls("Opcode", distance::edits::opcode_type),
    cls("Opcodes", distance::edits::opcodes_type),
    cls("MatchingBlock", distance::edits::matching_block_type),
    cls("ScoreAlignment", distance::edits::score_alignment_type),
    fn(utils::default_process_def),
    fn(process::extract_def),
    fn(process::extract_one_def),
    fn(process::extract_iter_def),
    fn(process::cdist_def),
    cls("BM25Index", search::bm25_index_type),
    cls("BM25L", search::bm25l_type),
    cls("BM25Plus", search::bm25plus_type),
    cls("BM25T", search::bm25t_type),
    cls("HybridSearchIndex", search::hybrid_search_index_type),
    fn(search::cosine_similarity_matrix_def),
    cls("MultiJoiner", join::multi_joiner_type),
    // ratio scorers
    fn(fuzz::fuzz_ratio_def),
    fn(fuzz::fuzz_partial_ratio_def),
    fn(fuzz::fuzz_partial_ratio_alignment_def),
    fn(fuzz::fuzz_token_sort_ratio_def),
    fn(fuzz::fuzz_token_set_ratio_def),
    fn(fuzz::fuzz_token_ratio_def),
    fn(fuzz::fuzz_partial_token_sort_ratio_def),
    fn(fuzz::fuzz_partial_token_set_ratio_def),
    fn(fuzz::fuzz_partial_token_ratio_def),
    fn(fuzz::fuzz_wratio_def),
    fn(fuzz::fuzz_qratio_def),
    // metric functions, family by family
    fn(distance::metrics::levenshtein_distance_def),
    fn(distance::metrics::levenshtein_similarity_def),
    fn(distance::metrics::levenshtein_normalized_distance_def),
    fn(distance::metrics::levenshtein_normalized_similarity_def),
    fn(distance::metrics::levenshtein_editops_def),
    fn(distance::metrics::levenshtein_opcodes_def),
    fn(distance::metrics::hamming_distance_def),
    fn(distance::metrics::hamming_similarity_def),
    fn(distance::metrics::hamming_normalized_distance_def),
    fn(distance::metrics::hamming_normalized_similarity_def),
    fn(distance::metrics::hamming_editops_def),
    fn(distance::metrics::hamming_opcodes_def),
    fn(distance::metrics::indel_distance_def),
    fn(distance::metrics::indel_similarity_def),
    fn(distance::metrics::indel_normalized_distance_def),
    fn(distance::metrics::indel_normalized_similarity_def),
    fn(distance::metrics::indel_editops_def),
    fn(distance::metrics::indel_opcodes_def),
    fn(distance::metrics::jaro_distance_def),
    fn(distance::metrics::jaro_similarity_def),
    fn(distance::metrics::jaro_normalized_distance_def),
    fn(distance::metrics::jaro_normalized_similarity_def),
    fn(distance::metrics::jaro_winkler_distance_def),
    fn(distance::metrics::jaro_winkler_similarity_def),
    fn(distance::metrics::jaro_winkler_normalized_distance_def),
    fn(distance::metrics::jaro_winkler_normalized_similarity_def),
    fn(distance::metrics::lcs_seq_distance_def),
    fn(distance::metrics::lcs_seq_similarity_def),
    fn(distance::metrics::lcs_seq_normalized_distance_def),
    fn(distance::metrics::lcs_seq_normalized_similarity_def),
    fn(distance::metrics::lcs_seq_editops_def),
    fn(distance::metrics::lcs_seq_opcodes_def),
    fn(distance::metrics::osa_distance_def),
    fn(distance::metrics::osa_similarity_def),
    fn(distance::metrics::osa_normalized_distance_def),
    fn(distance::metrics::osa_normalized_similarity_def),
    fn(distance::metrics::damerau_levenshtein_distance_def),
    fn(distance::metrics::damerau_levenshtein_similarity_def),
    fn(distance::metrics::damerau_levenshtein_normalized_distance_def),
    fn(distance::metrics::damerau_levenshtein_normalized_similarity_def),
    fn(distance::metrics::prefix_distance_def),
    fn(distance::metrics::prefix_similarity_def),
    fn(distance::metrics::prefix_normalized_distance_def),
    fn(distance::metrics::prefix_normalized_similarity_def),
    fn(distance::metrics::postfix_distance_def),
    fn(distance::metrics::postfix_similarity_def),
    fn(distance::metrics::postfix_normalized_distance_def),
    fn(distance::metrics::postfix_normalized_similarity_def),
    group(distance::phonetic::register_in),
    group(distance::gotoh::register_in),
    group(distance::ngram::register_in),
    group(distance::bktree::register_in),
};

Status module_body(PyObject* module) noexcept {
    for (const Registration& r : registrations) {
        if (r.function != nullptr) {
            SV_CHECK(py::add_function(module, r.function));
        } else if (r.type != nullptr) {
            SV_TRY(PyTypeObject * type, r.type());
            SV_CHECK(py::add_object(module, r.class_name, reinterpret_cast<PyObject*>(type)));
        } else {
            SV_CHECK(r.registrar(module));
        }
    }
    return py::ok();
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_sorvane",  // m_name
    "",          // m_doc
    0,           // m_size: no per-module state
    nullptr,     // m_methods: the body adds every function
    nullptr, nullptr, nullptr, nullptr,
};

// Says when SORVANE_HASH_SEED was set but could not be used (the key of the
// tables that hold callers' keys is then random).
Status check_hash_seed() noexcept {
    const char* env = std::getenv("SORVANE_HASH_SEED");
    if (env == nullptr || utils::parse_hash_seed(env)) return py::ok();
    std::string text;
    try {
        text = "SORVANE_HASH_SEED='" + std::string(env) +
               "' is not a whole number from 0 to 18446744073709551615; the hash key is random";
    } catch (...) {
        return py::Error::from_native();
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return py::Error::fetch();
    return py::ok();
}

// The once-cell: set only after the body has succeeded.
PyObject* module_cell = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit__sorvane(void) {
    if (module_cell != nullptr) {
        Py_INCREF(module_cell);
        return module_cell;
    }
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    py::Ref module = py::Ref::steal(m);
    // PyPy leaves an empty m_doc unset, and the module would show the doc
    // of the module type instead.
    PyObject* empty = PyUnicode_FromString("");
    if (empty == nullptr) return nullptr;
    const int doc_rc = PyObject_SetAttrString(module.get(), "__doc__", empty);
    Py_DECREF(empty);
    if (doc_rc < 0) return nullptr;
    const int rc = py::entry_status([&]() -> py::Status {
        SV_CHECK(check_hash_seed());
        SV_CHECK(module_body(module.get()));
        SV_CHECK(py::prepare_signal_check());
        SV_CHECK(py::prepare_exit_gate());
        return cabi::install_pypy_road(module.get());
    });
    if (rc < 0) return nullptr;  // the partly filled module is released
    module_cell = module.release();
    Py_INCREF(module_cell);
    return module_cell;
}
