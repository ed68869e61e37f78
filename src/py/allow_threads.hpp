// Releasing the interpreter lock around long native loops.
#pragma once
#include "py/python.hpp"

namespace py {

// Releases the interpreter lock for the life of the guard. Only pure native
// work over data that no Python object can change may run meanwhile: inputs
// copied out of Python objects (or borrowed from immutable ones that the
// caller keeps referenced), and no call into the interpreter.
class AllowThreads {
public:
    AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace py
