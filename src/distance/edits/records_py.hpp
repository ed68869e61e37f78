// The Python classes of the edit-operation records: `Editop`, `Editops`,
// `Opcode`, `Opcodes`, `MatchingBlock` and `ScoreAlignment`, module
// "sorvane". Each instance owns one native value of records.hpp; native
// results become instances without converting their fields.
#pragma once
#include <vector>

#include "distance/edits/conversions.hpp"
#include "py/error.hpp"

namespace distance::edits {

// The type objects, created on first use (the module body registers them).
py::Result<PyTypeObject*> editop_type() noexcept;
py::Result<PyTypeObject*> editops_type() noexcept;
py::Result<PyTypeObject*> opcode_type() noexcept;
py::Result<PyTypeObject*> opcodes_type() noexcept;
py::Result<PyTypeObject*> matching_block_type() noexcept;
py::Result<PyTypeObject*> score_alignment_type() noexcept;

// New instances owning a native value.
py::Result<py::Ref> into_pyobject(Editop value) noexcept;
py::Result<py::Ref> into_pyobject(Opcode value) noexcept;
py::Result<py::Ref> into_pyobject(MatchingBlock value) noexcept;
py::Result<py::Ref> into_pyobject(ScoreAlignment value) noexcept;
py::Result<py::Ref> into_pyobject(Editops&& value) noexcept;
py::Result<py::Ref> into_pyobject(Opcodes&& value) noexcept;
// A new list of `MatchingBlock` instances.
py::Result<py::Ref> into_pylist(const std::vector<MatchingBlock>& blocks) noexcept;

// The exception of a conversion fault: ValueError for input the
// conversions cannot walk, MemoryError for an expansion too large.
py::Error fault_error(Fault fault) noexcept;

}  // namespace distance::edits
