// The one place that includes the interpreter's header, so that every
// binding file sees the same macros (PY_SSIZE_T_CLEAN in particular).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
