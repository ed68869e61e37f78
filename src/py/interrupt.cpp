#include "py/interrupt.hpp"

#include "py/ref.hpp"

namespace py {

#ifdef PYPY_VERSION
namespace {

// PyPy's PyErr_CheckSignals does nothing. Its interpreter runs the handlers
// of pending signals from its own periodic check, which a signal makes due at
// once and which runs at a backward jump of Python code: so a loop of two
// steps runs them, and a handler's exception leaves the call. (Python code
// that a loop of ours calls, such as a processor, need not have a backward
// jump, which is why such loops never saw a signal under PyPy.)
PyObject* poll_function() noexcept {
    static PyObject* fn = nullptr;
    if (fn != nullptr) return fn;
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return nullptr;
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
    Ref done = Ref::steal(PyRun_String("def poll():\n    i = 0\n    while i < 2:\n        i += 1\n",
                                       Py_file_input, globals.get(), globals.get()));
    if (!done) return nullptr;
    PyObject* f = PyDict_GetItemString(globals.get(), "poll");
    if (f == nullptr) return nullptr;
    Py_INCREF(f);
    fn = f;  // kept for the life of the process
    return fn;
}

}  // namespace

int run_signal_handlers() noexcept {
    PyObject* fn = poll_function();
    if (fn == nullptr) {
        // Made at the first check, which is when a signal is pending: the
        // code that defines the function runs the handler too, so its
        // failure is the handler's exception (or memory exhaustion), and
        // the call raises it.
        return PyErr_Occurred() != nullptr ? -1 : 0;
    }
    PyObject* r = PyObject_CallObject(fn, nullptr);
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return 0;
}
#else
int run_signal_handlers() noexcept { return PyErr_CheckSignals(); }
#endif

}  // namespace py
