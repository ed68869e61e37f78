// Method records of the edit-script functions, registered by the module
// body in its ordered table.
#pragma once
#include "py/python.hpp"

namespace distance::metrics {

extern PyMethodDef levenshtein_editops_def, levenshtein_opcodes_def;
extern PyMethodDef hamming_editops_def, hamming_opcodes_def;
extern PyMethodDef indel_editops_def, indel_opcodes_def;
extern PyMethodDef lcs_seq_editops_def, lcs_seq_opcodes_def;

}  // namespace distance::metrics
