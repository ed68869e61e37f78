#include "py/interrupt.hpp"

#include <new>
#include <vector>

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

Status run_signal_handlers() noexcept {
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

Status run_signal_handlers() noexcept {
    if (PyErr_CheckSignals() < 0) return Error::fetch();
    return ok();
}
#endif

}  // namespace py
