// Large lists of numbers under PyPy, built by PyPy itself; and long lists
// of texts, read by PyPy itself.
//
// Through the C-API emulation every float of a result list is an emulated
// object of its own (about 90 bytes, made 2.5-5x slower than on CPython),
// and running out of memory while making one aborts the interpreter instead
// of raising MemoryError. PyPy's own lists store floats unboxed (8 bytes
// each), and cffi turns a native array into such a list in one pass. So
// under PyPy the functions that return many numbers hand their native array
// to python/_sorvane_cffi.py, which unpacks it; a failure there is an
// ordinary MemoryError. Under CPython, whose floats are as cheap to make from
// C as from Python, none of this is compiled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "py/error.hpp"
#include "py/interrupt.hpp"

namespace cabi {

#ifdef PYPY_VERSION
// Takes the unpacking functions of the cffi road; called once at import.
py::Status install_number_lists(PyObject* road) noexcept;

// A new list of the n numbers at p, as Python floats (bools for the bytes,
// each 0 or 1).
py::Result<py::Ref> pypy_list(const double* p, size_t n) noexcept;
py::Result<py::Ref> pypy_bool_list(const uint8_t* p, size_t n) noexcept;

// An empty list with room for n items, made by PyPy, and a list of the n
// floats at p appended to it: a list of rows PyPy's collector frees, rows
// and all, in one collection (py/result_list.hpp says why).
py::Result<py::Ref> pypy_new_list(size_t n) noexcept;
py::Status pypy_append_unpacked(PyObject* list, const double* p, size_t n) noexcept;

// A list with room for n floats, to be filled in order, block by block,
// with `pypy_append` (the n numbers at p go at list[start:], start being
// the count given before). Running out of memory shows at `pypy_reserved`.
// The faulting in of its memory ends early when `interrupt` stops.
py::Result<py::Ref> pypy_reserved(size_t n, py::Interrupt& interrupt) noexcept;
py::Status pypy_append(PyObject* list, size_t start, const double* p, size_t n) noexcept;

// The other way: vectors given as a list of lists of plain floats and
// integers, read by PyPy into one array of 32-bit floats (narrowed as the
// native conversion narrows them). Row i is data[ends[i - 1], ends[i]),
// ends[-1] being 0; the arrays live as long as `keep`.
struct PackedRows {
    py::Ref keep;
    const float* data = nullptr;
    const size_t* ends = nullptr;
    size_t rows = 0;
};
// std::nullopt when `obj` is anything else: the native conversion answers.
py::Result<std::optional<PackedRows>> pypy_pack_rows(PyObject* obj) noexcept;

// A long list of texts, read by PyPy a slice at a time into blobs of texts
// joined by NULs (making the list readable from C would take one step of
// about 1.5 us an item that no signal cuts). The blobs live as long as `keep`.
struct PackedTexts {
    struct Blob {
        const char* data;
        size_t size;
        size_t items;
    };
    py::Ref keep;
    std::vector<Blob> blobs;
    // Positions (in the whole list, ascending) of the items that are no
    // text, each an empty text in its blob: the search passes them over.
    std::vector<size_t> skipped;
    bool is_bytes = false;  // else UTF-8 texts
};
// std::nullopt for a list of anything else, or one C code already reads in
// place: the caller reads the list itself.
py::Result<std::optional<PackedTexts>> pypy_pack_texts(PyObject* list) noexcept;
// What a packed list holds beyond texts, for a search whose answers are
// those of the scorer called on each item: the positions (ascending) of its
// missing items (None, a NaN float) before the first item that is neither
// missing nor an exact text, and that item's position, if any; read from
// the items as they were packed.
struct MissingItems {
    std::vector<size_t> missing;
    std::optional<size_t> first_other;
};
py::Result<MissingItems> pypy_missing_items(const PackedTexts& packed) noexcept;
// The list of (item, score, index) for k entries, item i being the one
// packed at position i.
py::Result<py::Ref> pypy_packed_result(const PackedTexts& packed, const double* scores, const uint64_t* indices,
                                       size_t k) noexcept;
#endif

}  // namespace cabi
