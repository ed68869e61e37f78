#include "py/error.hpp"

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

Error Error::caught() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return memory_error();
    } catch (const parallel::Stopped&) {
        Error e;
        e.type_ = Ref::borrow(PyExc_KeyboardInterrupt);
        return e;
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
