// What the record classes and the two containers share.
#pragma once
#include <cstdint>
#include <string>

#include "distance/edits/records_py.hpp"
#include "py/native_class.hpp"

namespace distance::edits::detail {

using EditopObject = py::Instance<Editop>;
using OpcodeObject = py::Instance<Opcode>;
using EditopsObject = py::Instance<Editops>;
using OpcodesObject = py::Instance<Opcodes>;

// Reads a record from an instance of its class (a copy of its fields) or
// from a tuple of its fields; the constructors of the containers skip what
// does not read.
py::Result<Editop> parse_editop(PyObject* obj) noexcept;
py::Result<Opcode> parse_opcode(PyObject* obj) noexcept;

// Whether a failed read of an item makes the containers skip the item.
// Only the errors a malformed item produces qualify; anything else (an
// interrupt, exhausted memory, a failure in the caller's own code) ends the
// constructor.
bool skippable(const py::Error& e) noexcept;

// The repr texts of the records, shared with the containers' reprs.
void append_repr(std::string& out, const Editop& op);
void append_repr(std::string& out, const Opcode& op);

// A Python str from UTF-8 that came out of a str.
py::Result<py::Ref> str_from_utf8(const std::string& s) noexcept;

// `a != b` as the negation of the interpreter's `a == b`.
PyObject* not_equal(PyObject* a, PyObject* b) noexcept;

}  // namespace distance::edits::detail
