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
//
// A check can run any Python code: a handler, and whatever other thread the
// interpreter lets in while one sleeps or under PyPy at any check. So code
// that reads Python objects in place, without references of its own (the
// items of a list or dict it was given), must not check while it does.
// Either it polls a stop of its own that runs no Python code, or, on the
// caller's thread alone, it holds a `Pin`: before the check first runs
// anything, the pin takes a reference to every object still to be read in
// place, and the code reads through those from then on.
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

// Takes back the lock that `released` gave away (PyEval_RestoreThread), for
// a thread that may run daemon code while the interpreter shuts down.
// CPython 3.11 ends a thread that asks for the lock once finalization has
// begun with pthread_exit, whose unwinding ends the process (std::terminate)
// when it meets one of our noexcept frames. So from the moment the exit
// functions run, a thread that comes back for the lock waits instead, for
// good, as later CPython versions make such threads do themselves; the
// process then exits as it would without us. (Under PyPy, which lets such a
// thread run on, the handlers the check ran then met an interpreter being
// torn down, and crashed it.)
void take_lock_back(PyThreadState* released) noexcept;
// Registers, at import, the exit function that shuts that gate.
Status prepare_exit_gate() noexcept;

class Interrupt {
public:
    Interrupt() noexcept : stop_(&Interrupt::check, this) {}
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // For the life of a Pin, the check first calls take(ctx) (once, the lock
    // held, no Python code run since the pin was made) before it runs
    // anything else. A take that fails ends the call with its error
    // (MemoryError), and no handler runs. One Pin at a time.
    class Pin {
    public:
        using Take = Status (*)(void* ctx) noexcept;
        Pin(Interrupt& interrupt, Take take, void* ctx) noexcept : interrupt_(interrupt) {
            interrupt.pin_ = take;
            interrupt.pin_ctx_ = ctx;
        }
        ~Pin() {
            interrupt_.pin_ = nullptr;
            interrupt_.pin_ctx_ = nullptr;
        }
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

    private:
        Interrupt& interrupt_;
    };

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
        if (stop_.forked()) return Error::make(PyExc_RuntimeError, parallel::Forked().what());
        return Error::make(PyExc_KeyboardInterrupt, "");
    }

private:
    friend class AllowThreads;

    static bool check(void* self) noexcept {
        auto* me = static_cast<Interrupt*>(self);
        if (me->error_) return true;
        if (me->released_ != nullptr) take_lock_back(me->released_);
        bool raised = false;
        if (me->pin_ != nullptr) {
            // Taken once: its references stay held until the Pin ends.
            const Pin::Take take = std::exchange(me->pin_, nullptr);
            Status st = take(std::exchange(me->pin_ctx_, nullptr));
            if (!st.ok()) {
                me->error_.emplace(std::move(st).error());
                raised = true;
            }
        }
        if (!raised) {
            Status handled = run_signal_handlers();
            if (!handled.ok()) {
                me->error_.emplace(std::move(handled).error());
                raised = true;
            }
        }
        if (me->released_ != nullptr) me->released_ = PyEval_SaveThread();
        return raised;
    }

    parallel::Stop stop_;
    std::optional<Error> error_;
    PyThreadState* released_ = nullptr;  // set while an AllowThreads of ours holds the lock away
    Pin::Take pin_ = nullptr;            // the Pin in force, not yet taken
    void* pin_ctx_ = nullptr;
};

// The pending signal handlers, run now (the lock held), for conversion
// loops that make no Interrupt: a handler's exception is the error.
inline Status check_signals() noexcept { return run_signal_handlers(); }

// Whether `e` must end the call even where errors of a caller's function
// are otherwise dropped: KeyboardInterrupt, SystemExit and the like (an
// exception that is not an Exception), as a signal handler running inside
// that function raises it.
inline bool stops_call(const Error& e) noexcept { return !e.matches(PyExc_Exception); }

}  // namespace py
