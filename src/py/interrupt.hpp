// Ctrl-C in long calls: the interpreter's side of parallel::Stop.
//
// An `Interrupt` lives in the entry function of a long call, on the caller's
// thread. Its stop's check runs the pending signal handlers
// (PyErr_CheckSignals); when one raises (KeyboardInterrupt for SIGINT, or
// whatever a handler of the caller's raises), the exception is taken out of
// the interpreter and kept, the stop is requested, the loops unwind with
// parallel::Stopped, and `run` returns the kept exception as the call's
// error.
//
// The check needs the interpreter lock. While the call holds it the check
// just runs; while an `AllowThreads` made from this Interrupt has released
// it, the check takes it back for the moment of the check and releases it
// again, so workers keep running and no Python code runs beside them.
#pragma once
#include <optional>
#include <type_traits>
#include <utility>

#include "parallel/stop.hpp"
#include "py/error.hpp"
#include "py/python.hpp"

namespace py {

// Runs the signal handlers that are pending, as the interpreter would between
// two steps of Python code; a handler's exception is the error. The lock must
// be held.
Status run_signal_handlers() noexcept;
// Makes, at import, what the check runs under PyPy (nothing under CPython).
Status prepare_signal_check() noexcept;

class Interrupt {
public:
    Interrupt() noexcept : stop_(&Interrupt::check, this) {}
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    parallel::Stop& stop() noexcept { return stop_; }
    operator parallel::Stop&() noexcept { return stop_; }

    // Runs `body` (returning void or a Result); a Stopped thrown out of it
    // becomes the exception the check took. So does a check that raised
    // while the body finished anyway: the signal was consumed, so the call
    // must not end as if none had come.
    template <class F>
    auto run(F&& body) -> std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Status,
                                             std::invoke_result_t<F>> {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                body();
                if (error_) return take();
                return ok();
            } else {
                auto r = body();
                if (error_ && r.ok()) return take();
                return r;
            }
        } catch (const parallel::Stopped&) {
            return take();
        }
    }

    // Polls from code that holds the lock and returns errors as values
    // (conversion loops between native ones).
    Status poll() noexcept {
        if (stop_.poll()) return take();
        return ok();
    }

    // The exception that stopped the call.
    Error take() noexcept {
        if (error_) {
            Error e = std::move(*error_);
            error_.reset();
            return e;
        }
        return Error::make(PyExc_KeyboardInterrupt, "");
    }

private:
    friend class AllowThreads;

    static bool check(void* self) noexcept {
        auto* me = static_cast<Interrupt*>(self);
        if (me->error_) return true;
        if (me->released_ != nullptr) PyEval_RestoreThread(me->released_);
        Status handled = run_signal_handlers();
        const bool raised = !handled.ok();
        if (raised) me->error_.emplace(std::move(handled).error());
        if (me->released_ != nullptr) me->released_ = PyEval_SaveThread();
        return raised;
    }

    parallel::Stop stop_;
    std::optional<Error> error_;
    PyThreadState* released_ = nullptr;  // set while an AllowThreads of ours holds the lock away
};

// The pending signal handlers, run now (the lock held), for conversion
// loops that make no Interrupt: a handler's exception is the error.
inline Status check_signals() noexcept { return run_signal_handlers(); }

// Whether the error set now must end the call even where errors of a
// caller's function are otherwise dropped: KeyboardInterrupt, SystemExit and
// the like (an exception that is not an Exception), as a signal handler
// running inside that function raises it.
inline bool stops_call() noexcept {
    return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

}  // namespace py
