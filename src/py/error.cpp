#include "py/error.hpp"

#include <memory>
#include <new>
#include <utility>

namespace py {

Error Error::fetch() noexcept {
    Error e;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return make(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    e.type_ = Ref::steal(type);
    e.value_ = Ref::steal(value);
    e.traceback_ = Ref::steal(tb);
    return e;
}

Error Error::fetch_conversion() noexcept {
    Error e = fetch();
    e.conversion_ = true;
    return e;
}

Error Error::make(PyObject* type, std::string_view message) noexcept {
    Error e;
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return fetch();
    e.type_ = Ref::borrow(type);
    e.value_ = Ref::steal(text);
    return e;
}

Error Error::memory_error() noexcept {
    PyErr_NoMemory();
    return fetch();
}

Error Error::caught(PyObject* exception) noexcept {
    Error e;
    e.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    e.value_ = Ref::borrow(exception);
    e.reraise_ = true;
    return e;
}

#ifdef PYPY_VERSION
namespace {

// The Python side of `call` and `Error::restore` under PyPy, and of the signal
// check (interrupt.cpp). `call` (and `call1`, the cheaper for one argument)
// returns what the function returns, or a `Raised` holding what it raised.
// `reraise` raises an exception again, its traceback continued from where it
// was (less the helper's frame that caught it). PyPy runs a pending signal's
// handler at the next step of any Python code, the first step of a function
// included, where no `try` of its own is in force yet: so the signal check
// resumes a generator that waits inside its `try`, and yields a handler's
// exception (or None) at the next resumption.
constexpr const char* kHelpers =
    "class Raised:\n"
    "    __slots__ = ('exception',)\n"
    "    def __init__(self, exception):\n"
    "        self.exception = exception\n"
    "def call(f, *args, **kwargs):\n"
    "    try:\n"
    "        return f(*args, **kwargs)\n"
    "    except BaseException as e:\n"
    "        return Raised(e)\n"
    "def call1(f, x):\n"
    "    try:\n"
    "        return f(x)\n"
    "    except BaseException as e:\n"
    "        return Raised(e)\n"
    "def reraise(e):\n"
    "    tb = e.__traceback__\n"
    "    raise e.with_traceback(tb and tb.tb_next)\n"
    "def poller():\n"
    "    caught = []\n"
    "    while True:\n"
    "        try:\n"
    "            yield caught.pop() if caught else None\n"
    "            i = 0\n"
    "            while i < 2:\n"
    "                i += 1\n"
    "        except BaseException as e:\n"
    "            caught.append(e)\n";

struct Helpers {
    PyObject* call = nullptr;
    PyObject* call1 = nullptr;
    PyObject* raised = nullptr;  // the class Raised
    PyObject* reraise = nullptr;
    PyObject* poller = nullptr;
    PyObject* index = nullptr;   // operator.index
};

// Made on first use (at import, for the signal check) and kept for the life
// of the process, like the module's types; nullptr with the error set when
// that fails.
const Helpers* helpers() noexcept {
    static Helpers h;
    if (h.call != nullptr) return &h;
    Ref code = Ref::steal(Py_CompileString(kHelpers, "<_sorvane>", Py_file_input));
    if (!code) return nullptr;
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return nullptr;
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) return nullptr;
    Ref operator_module = Ref::steal(PyImport_ImportModule("operator"));
    if (!operator_module) return nullptr;
    Ref index = Ref::steal(PyObject_GetAttrString(operator_module.get(), "index"));
    if (!index) return nullptr;
    Helpers made;
    for (auto [name, slot] : {std::pair{"call", &made.call}, {"call1", &made.call1}, {"Raised", &made.raised},
                              {"reraise", &made.reraise}, {"poller", &made.poller}}) {
        PyObject* obj = PyDict_GetItemString(globals.get(), name);
        if (obj == nullptr) {
            PyErr_SetString(PyExc_SystemError, "the module's helper code defines too little");
            return nullptr;
        }
        *slot = obj;
    }
    for (PyObject* obj : {made.call, made.call1, made.raised, made.reraise, made.poller}) Py_INCREF(obj);
    made.index = index.release();
    h = made;
    return &h;
}

// callable(*args, **kwargs) through the catching helper.
Result<Ref> call_caught(const Helpers& h, PyObject* callable, PyObject* const* args, size_t nargs,
                        PyObject* kwargs) noexcept {
    constexpr size_t kInline = 8;
    PyObject* inline_args[kInline];
    std::unique_ptr<PyObject*[]> heap_args;
    PyObject** all = inline_args;
    if (nargs + 1 > kInline) {
        heap_args.reset(new (std::nothrow) PyObject*[nargs + 1]);
        if (!heap_args) return Error::memory_error();
        all = heap_args.get();
    }
    all[0] = callable;
    for (size_t i = 0; i < nargs; ++i) all[i + 1] = args[i];
    const bool one = nargs == 1 && kwargs == nullptr;
    SV_TRY(Ref r, check(one ? PyObject_Vectorcall(h.call1, all, 2, nullptr)
                            : PyObject_VectorcallDict(h.call, all, nargs + 1, kwargs)));
    if (Py_TYPE(r.get()) != reinterpret_cast<PyTypeObject*>(h.raised)) return r;
    SV_TRY(Ref exception, check(PyObject_GetAttrString(r.get(), "exception")));
    return Error::caught(exception.get());
}

// Whether calling `f` may run Python code, whose exception would bring its
// frames along. Built-ins do not: our own functions (default_process), the
// built-in types, and PyPy's functions with built-in code (str.lower) and
// methods of such. The answer for the last callable asked about is kept, as a
// processor is asked about once per item; an address reused by another
// object at worst takes the other road, which answers the same.
bool may_run_python(PyObject* f) noexcept {
    thread_local PyObject* last = nullptr;
    thread_local bool last_answer = true;
    if (f == last) return last_answer;
    bool answer = true;
    if (PyCFunction_Check(f) ||
        (PyType_Check(f) && !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(f), Py_TPFLAGS_HEAPTYPE))) {
        answer = false;
    } else {
        PyObject* fn = Py_TYPE(f) == &PyMethod_Type ? PyMethod_Function(f) : f;
        if (fn != nullptr && Py_TYPE(fn) == &PyFunction_Type) {
            PyObject* code = PyFunction_GetCode(fn);
            answer = code == nullptr || PyCode_Check(code);
        }
    }
    if (PyErr_Occurred() != nullptr) PyErr_Clear();  // no answer is an answer of true
    last = f;
    last_answer = answer;
    return answer;
}

}  // namespace

Result<Ref> signal_poller() noexcept {
    const Helpers* h = helpers();
    if (h == nullptr) return Error::fetch();
    SV_TRY(Ref poller, check(PyObject_CallNoArgs(h->poller)));
    PyObject* first = PyIter_Next(poller.get());  // to its first yield: no handler runs inside its try before
    if (first == nullptr) {
        if (PyErr_Occurred()) return Error::fetch();
        return Error::make(PyExc_SystemError, "the signal poller ended");
    }
    Py_DECREF(first);
    return poller;
}
#endif

Result<Ref> call(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwargs) noexcept {
#ifdef PYPY_VERSION
    // Only Python code leaves frames in a traceback; a built-in is called
    // directly. (The helper adds about a tenth of a microsecond to the half
    // microsecond that calling a Python function from here costs.)
    if (may_run_python(callable)) {
        const Helpers* h = helpers();
        if (h == nullptr) return Error::fetch();
        return call_caught(*h, callable, args, nargs, kwargs);
    }
#endif
    if (nargs == 1 && kwargs == nullptr) return check(PyObject_CallOneArg(callable, args[0]));
    return check(PyObject_VectorcallDict(callable, args, nargs, kwargs));
}

Result<Ref> number_index(PyObject* obj) noexcept {
#ifdef PYPY_VERSION
    if (!PyLong_Check(obj)) {
        const Helpers* h = helpers();
        if (h == nullptr) return Error::fetch();
        return call_caught(*h, h->index, &obj, 1, nullptr);
    }
#endif
    return check(PyNumber_Index(obj));
}

Error Error::from_native() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return memory_error();
    } catch (const parallel::Stopped&) {
        Error e;
        e.type_ = Ref::borrow(PyExc_KeyboardInterrupt);
        return e;
    } catch (const parallel::Forked& e) {
        return make(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        PyObject* type = panic_exception_type();
        if (type == nullptr) return fetch();
        return make(type, e.what());
    } catch (...) {
        PyObject* type = panic_exception_type();
        if (type == nullptr) return fetch();
        return make(type, "unknown native failure");
    }
}

void Error::restore() && noexcept {
#ifdef PYPY_VERSION
    if (reraise_) {
        // Raised by Python code, so that no C copy of its traceback is made.
        const Helpers* h = helpers();
        if (h != nullptr) {
            PyObject* r = PyObject_CallOneArg(h->reraise, value_.get());
            if (r == nullptr) return;  // the exception is set
            Py_DECREF(r);
        }
    }
#endif
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool Error::matches(PyObject* exc_type) const noexcept {
    return PyErr_GivenExceptionMatches(type_.get(), exc_type) != 0;
}

std::string Error::message() const {
    if (!value_) return {};
    PyObject* s = PyObject_Str(value_.get());
    if (s == nullptr) {
        PyErr_Clear();
        return {};
    }
    Ref text = Ref::steal(s);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<size_t>(n));
}

PyObject* panic_exception_type() noexcept {
    // Created on first use and kept for the life of the process, like the
    // module's type objects.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "_sorvane.PanicException",
        "A failure inside native code that is not an error result.",
        PyExc_BaseException, nullptr);
    return type;
}

void raise_panic(const char* what) noexcept {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // creating the type failed; its error is set
    PyErr_SetString(type, what);
}

bool warn_pool_notice() noexcept {
    std::string text;
    try {
        text = parallel::take_notice();
    } catch (const std::bad_alloc&) {
        return true;  // the notice is lost, not the call
    }
    if (text.empty()) return true;  // another thread delivered it
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0;
}

}  // namespace py
