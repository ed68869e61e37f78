// The Python function `default_process(s, *, processor=None)`.
#pragma once
#include "py/python.hpp"

namespace utils {

extern PyMethodDef default_process_def;

}  // namespace utils
