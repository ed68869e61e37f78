"""Writes the ffi module of the plain C entry points, ahead of time.

The module is cffi's out-of-line ABI form: importing it parses nothing, so
`_sorvane` pays about a millisecond for it at import instead of the cost of
cffi's C parser. Run by the build under PyPy: python gen_cabi_ffi.py OUT.py
"""
import sys

import cffi

# The table of src/cabi/plain.hpp and the two signatures of its entries.
CDEF = """
typedef struct sorvane_entry {
    const char* name;
    int32_t returns_double;
    const void* fn;
} sorvane_entry;
typedef int64_t (*sorvane_int_entry)(const char*, size_t, const char*, size_t);
typedef double (*sorvane_double_entry)(const char*, size_t, const char*, size_t);
"""


def main(out):
    ffi = cffi.FFI()
    ffi.cdef(CDEF)
    ffi.set_source("_sorvane_ffi", None)
    ffi.emit_python_code(out)


if __name__ == "__main__":
    main(sys.argv[1])
