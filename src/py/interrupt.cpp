#include "py/interrupt.hpp"

#include <atomic>
#include <new>
#include <vector>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "py/ref.hpp"

namespace py {

#ifdef PYPY_VERSION
namespace {

// PyPy's PyErr_CheckSignals does nothing. Its interpreter runs the handlers
// of pending signals from its own periodic check, which a signal makes due at
// once, at the next step of Python code. (Python code that a loop of ours
// calls, such as a processor, need not have a backward jump, which is why
// such loops never saw a signal under PyPy.) The check resumes a generator
// that catches a handler's exception itself and yields it, so that it reaches
// us as one object, not through the C API (see py::call for what that would
// keep alive). A generator runs for one caller at a time, and a check may
// come from several threads at once, or from a handler inside a check: each
// takes an idle one, or makes one, and gives it back. (Taking and giving back
// run no Python code, so under the lock no other thread comes between.) One
// is made at import, when no signal is likely to be pending, as making one
// runs Python code outside its `try`.
// Its references are kept for the life of the process (the vector's end
// frees only its array); making it allocates nothing, so no check fails here.
std::vector<PyObject*>& idle_pollers() noexcept {
    static std::vector<PyObject*> idle;
    return idle;
}

Status give_back(PyObject* poller) noexcept {
    try {
        idle_pollers().push_back(poller);
    } catch (const std::bad_alloc&) {
        Py_DECREF(poller);
    }
    return ok();
}

}  // namespace

Status prepare_signal_check() noexcept {
    if (!idle_pollers().empty()) return ok();
    SV_TRY(Ref poller, signal_poller());
    return give_back(poller.release());
}

static Status run_handlers_now() noexcept {
    std::vector<PyObject*>& idle = idle_pollers();
    PyObject* poller = nullptr;
    if (idle.empty()) {
        SV_TRY(Ref made, signal_poller());
        poller = made.release();
    } else {
        poller = idle.back();
        idle.pop_back();
    }
    PyObject* r = PyIter_Next(poller);
    if (r == nullptr) {
        // A handler's exception met it outside its `try` (a second signal
        // at that moment): it is finished.
        Py_DECREF(poller);
        if (PyErr_Occurred()) return Error::fetch();
        return ok();
    }
    Ref result = Ref::steal(r);
    SV_CHECK(give_back(poller));
    if (r != Py_None) return Error::caught(r);
    return ok();
}
#else
Status prepare_signal_check() noexcept { return ok(); }

static Status run_handlers_now() noexcept {
    if (PyErr_CheckSignals() < 0) return Error::fetch();
    return ok();
}
#endif

namespace {

// The gate of take_lock_back. A thread counts itself in `taking` before it
// looks at `shut`, and the exit function sets `shut` before it looks at
// `taking` (both sequentially consistent), so either the thread sees the
// gate shut and waits for good, or the exit function sees it coming and lets
// it have the lock first: no thread is still waiting for the lock when
// finalization begins. The thread that runs the exit functions (and then
// finalizes) goes on taking the lock: a later exit function may call us.
std::atomic<bool> shut{false};
std::atomic<unsigned> taking{0};
thread_local bool shutting = false;

// Threads running signal handlers, which hold the lock but may hand it on
// inside them (PyPy does, at any point of Python code) and take it back
// later: the exit function waits for them too, or one would go on running
// Python code while the process is torn down.
std::atomic<unsigned> handling{0};
thread_local unsigned handling_here = 0;

[[noreturn]] void wait_for_exit() noexcept {
    for (;;) pause();
}

PyObject* shut_gate(PyObject*, PyObject*) noexcept {
    shutting = true;
    shut.store(true);
    if (taking.load() != 0 || handling.load() != handling_here) {
        PyThreadState* self = PyEval_SaveThread();
        while (taking.load() != 0 || handling.load() != handling_here) {
            const timespec nap{0, 100'000};
            nanosleep(&nap, nullptr);
        }
        PyEval_RestoreThread(self);
    }
    Py_RETURN_NONE;
}

// The child of a fork has only the thread that forked, which held the lock,
// and its own exit to come.
void reopen_gate() noexcept {
    taking.store(0);
    handling.store(handling_here);
    shut.store(false);
}

PyMethodDef shut_gate_def = {"_sorvane_exit_gate", shut_gate, METH_NOARGS, nullptr};

void leave_gate() noexcept { taking.fetch_sub(1); }

}  // namespace

Status run_signal_handlers() noexcept {
    if (shut.load() && !shutting) {
        // The lock came back to this thread past the exit function (PyPy
        // hands it on inside its own calls): no more Python code here.
        PyEval_SaveThread();
        wait_for_exit();
    }
    ++handling_here;
    handling.fetch_add(1);
    Status st = run_handlers_now();
    handling.fetch_sub(1);
    --handling_here;
    return st;
}

void take_lock_back(PyThreadState* released) noexcept {
    taking.fetch_add(1);
    if (shut.load() && !shutting) {
        leave_gate();
        wait_for_exit();
    }
    PyEval_RestoreThread(released);
    leave_gate();
}

Status prepare_exit_gate() noexcept {
    static bool registered = false;
    if (registered) return ok();
    SV_TRY(Ref gate, check(PyCFunction_New(&shut_gate_def, nullptr)));
    SV_TRY(Ref atexit, check(PyImport_ImportModule("atexit")));
    SV_TRY(Ref done, check(PyObject_CallMethod(atexit.get(), "register", "O", gate.get())));
    if (pthread_atfork(nullptr, nullptr, reopen_gate) != 0) return Error::memory_error();
    registered = true;
    return ok();
}

}  // namespace py
