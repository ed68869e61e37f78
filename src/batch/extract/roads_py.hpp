// The roads of the extract functions, as the entry and the byte fast road
// call them (extract_py.cpp says which is taken when).
#pragma once
#include <cstddef>
#include <optional>

#include "batch/extract/entries_py.hpp"
#include "batch/extract/request_py.hpp"
#include "batch/query_profile.hpp"
#include "batch/text.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace process::extract {

// The general road (general_road_py.cpp).
py::Result<py::Ref> general_road(const Request& r);
// The byte fast road (fast_road_py.cpp): a byte string or pure-ASCII query.
py::Result<py::Ref> fast_road(const Request& r, Text query);
// A text query beyond ASCII (wide_road_py.cpp).
py::Result<py::Ref> wide_road(const Request& r, Text query);

// The byte fast road's lists of more than 31 choices (list_roads_py.cpp).
enum class ListRoad { Caller, Held, Released };
// The road of a list of n choices, by its scoring's length on one thread.
ListRoad list_road(const Request& r, size_t n) noexcept;
void caller_list(const Request& r, const QueryProfile& profile, Entries& out);
void held_list(const Request& r, const QueryProfile& profile, Entries& out);
void pool_list(const Request& r, const QueryProfile& profile, Entries& out);

#ifdef PYPY_VERSION
// Under PyPy, a list this long that C code does not yet read in place is
// read through cabi::pypy_pack_texts, a slice at a time, instead of being
// made readable from C in one step no signal cuts (2-3 s for 2M texts).
inline constexpr size_t kPackedMin = 32768;

// PyPy's packed road (packed_road_py.cpp).
py::Result<std::optional<py::Ref>> packed_road(const Request& r, const QueryProfile& profile);
#endif

}  // namespace process::extract
