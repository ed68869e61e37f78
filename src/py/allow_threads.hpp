// Releasing the interpreter lock around long native loops.
#pragma once
#include "py/interrupt.hpp"
#include "py/python.hpp"

namespace py {

// Releases the interpreter lock for the life of the guard. Only pure native
// work over data that no Python object can change meanwhile may run: inputs
// copied out of Python objects (or borrowed from immutable ones that the
// caller keeps referenced), and no call into the interpreter. Made from an
// Interrupt, it lets that Interrupt's check take the lock back briefly.
class AllowThreads {
public:
    AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
    explicit AllowThreads(Interrupt& interrupt) noexcept : interrupt_(&interrupt) {
        interrupt.released_ = PyEval_SaveThread();
    }
    ~AllowThreads() {
        if (interrupt_ != nullptr) {
            take_lock_back(interrupt_->released_);
            interrupt_->released_ = nullptr;
        } else {
            take_lock_back(state_);
        }
    }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_ = nullptr;
    Interrupt* interrupt_ = nullptr;
};

}  // namespace py
