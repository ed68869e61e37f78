// Results too large to ever be built: refused before any work.
//
// A call that returns a matrix as one list (cdist, cosine_similarity_matrix)
// knows the list's size from its arguments. When that much memory cannot be
// had at all, computing first only turns a certain MemoryError into one that
// arrives after minutes of work (or into the system's out-of-memory killer).
#pragma once
#include <cstddef>
#include <cstdint>

#include "py/error.hpp"

namespace py {

// Bytes this process can have at most: the lesser of its address-space
// limit (RLIMIT_AS) and the machine's physical memory plus swap.
uint64_t memory_ceiling() noexcept;

// MemoryError naming the shape and the bytes when rows x cols cells of
// bytes_per_cell each exceed memory_ceiling(); ok otherwise.
Status check_result_size(uint64_t rows, uint64_t cols, uint64_t bytes_per_cell) noexcept;

// What one cell of a list of floats costs: the list's pointer, and on
// CPython a float object unless the cells share them. PyPy's lists built by
// the cffi road store floats unboxed.
#ifdef PYPY_VERSION
inline constexpr uint64_t kListCellBytes = 8;
inline constexpr uint64_t kFloatObjectBytes = 0;
#else
inline constexpr uint64_t kListCellBytes = sizeof(PyObject*);
inline constexpr uint64_t kFloatObjectBytes = sizeof(PyFloatObject);
#endif

}  // namespace py
