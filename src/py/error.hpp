// Errors as values. Below the entry function nothing leaves the interpreter's
// error indicator set: a failure is taken out of the interpreter as an
// `Error` at once and carried up in a `Result`, so that an error can never be
// silently overwritten or leak into an unrelated call. The entry function
// (see `entry` below) is the one place that puts it back.
#pragma once
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "parallel/stop.hpp"
#include "parallel/setting.hpp"
#include "py/ref.hpp"
#include "tls/runtime_tls.hpp"

namespace py {

class Error {
public:
    // Takes the exception the interpreter has set. An API call that failed
    // without setting one gets the layer's own SystemError instead of a
    // NULL that would crash the interpreter later.
    static Error fetch() noexcept;
    // Takes the error of the interpreter's own conversion of an int that
    // ran none of the caller's code (a negative int for an unsigned target,
    // an int too large for its target): the one kind of failure that is not
    // a TypeError and may still take an argument's name (wrap_arg_error).
    // What the caller's code raised (its __index__, its __float__) is taken
    // with fetch() and reaches the caller as it was raised.
    static Error fetch_conversion() noexcept;
    // A new exception of `type` with a UTF-8 message.
    static Error make(PyObject* type, std::string_view message) noexcept;
    static Error type_error(std::string_view message) noexcept { return make(PyExc_TypeError, message); }
    static Error value_error(std::string_view message) noexcept { return make(PyExc_ValueError, message); }
    static Error index_error(std::string_view message) noexcept { return make(PyExc_IndexError, message); }
    static Error overflow_error(std::string_view message) noexcept { return make(PyExc_OverflowError, message); }
    static Error memory_error() noexcept;
    // An exception that Python code caught itself and handed over as an
    // object (see `call`); `restore` raises it again from Python code, so
    // that its traceback stays what it was.
    static Error caught(PyObject* exception) noexcept;
    // The C++ exception being handled, as the entry barrier maps it:
    // std::bad_alloc is MemoryError, any other the panic exception. For
    // noexcept code around code that may throw; only inside a catch block.
    static Error from_native() noexcept;

    // Puts the exception back into the interpreter; the Error is spent.
    void restore() && noexcept;
    bool matches(PyObject* exc_type) const noexcept;
    bool from_conversion() const noexcept { return conversion_; }
    // The text of the exception's value (its str()), for wrapping messages.
    std::string message() const;

private:
    Ref type_, value_, traceback_;
    bool reraise_ = false;
    bool conversion_ = false;
};

// The panic exception: a native failure that is not an error result
// (a C++ exception other than std::bad_alloc). Derived from BaseException so
// that a bare `except Exception` in user code does not swallow a bug.
PyObject* panic_exception_type() noexcept;
void raise_panic(const char* what) noexcept;

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    Error& error() & { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

using Status = Result<std::monostate>;
inline Status ok() { return std::monostate{}; }

// Result of an API call that returns a new reference or NULL with an error.
inline Result<Ref> check(PyObject* p) noexcept {
    if (p == nullptr) return Error::fetch();
    return Ref::steal(p);
}

// Calls a caller's Python code, callable(*args, **kwargs) (`kwargs` a dict or
// nullptr): a processor, a scorer object. Under PyPy, an exception taken out
// of the interpreter through the C API comes with C copies of its traceback's
// frames, each holding its locals and its caller's frame, and those copies
// keep every frame up to the caller of the module's function alive through
// several collections, long after the exception is gone (a loop of such
// calls grew by gigabytes). So there a Python function or method is called
// by a few lines of Python that catch what it raises, and the exception
// crosses as one plain object (`Error::caught`). Anything else is called
// directly, as under CPython.
Result<Ref> call(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwargs = nullptr) noexcept;
inline Result<Ref> call_one(PyObject* callable, PyObject* arg) noexcept { return call(callable, &arg, 1); }

// The integer index of `obj` (PyNumber_Index), its __index__ called as by
// `call`.
Result<Ref> number_index(PyObject* obj) noexcept;

#ifdef PYPY_VERSION
// A new generator that the signal check resumes to run the pending handlers:
// it yields None, or the exception a handler raised (interrupt.cpp).
Result<Ref> signal_poller() noexcept;
#endif

}  // namespace py

#define SV_CONCAT_(a, b) a##b
#define SV_CONCAT(a, b) SV_CONCAT_(a, b)
// `SV_TRY(auto x, expr)` binds the value of a Result or returns its error
// from the enclosing function (whose return type is any Result).
#define SV_TRY(decl, expr) SV_TRY_(SV_CONCAT(sv_try_, __LINE__), decl, expr)
#define SV_TRY_(tmp, decl, expr)                     \
    auto tmp = (expr);                               \
    if (!tmp.ok()) return std::move(tmp).error();    \
    decl = std::move(tmp).value()
// `SV_CHECK(expr)` returns the error of a Status-like Result, if any.
#define SV_CHECK(expr)                                                  \
    do {                                                                \
        auto sv_check_r = (expr);                                       \
        if (!sv_check_r.ok()) return std::move(sv_check_r).error();     \
    } while (0)

namespace py {

// Issues the pool's waiting notice as a RuntimeWarning; false when the
// warning raised.
bool warn_pool_notice() noexcept;

// The exception barrier around every entry from the interpreter. `body`
// returns a Result; its error is raised, std::bad_alloc becomes MemoryError
// and any other escaping C++ exception becomes the panic exception. `fail`
// is what the slot returns on error (NULL, -1, ...).
template <class R, class F, class Conv>
R guard(R fail, F&& body, Conv&& convert) noexcept {
    // The C++ runtime's thread-local block, taken on a thread's first call
    // (tls/runtime_tls.hpp); where memory has run out the call raises.
    if (!tls::take_runtime_block()) [[unlikely]] {
        PyErr_NoMemory();
        return fail;
    }
    try {
        auto r = body();
        // The first call that used the worker pool reports here how the pool
        // read SORVANE_NUM_THREADS, on the calling thread with the lock held;
        // a warning turned into an error fails the call.
        if (parallel::has_notice()) [[unlikely]] {
            if (!warn_pool_notice()) return fail;
        }
        if (r.ok()) return convert(std::move(r).value());
        std::move(r).error().restore();
        return fail;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const parallel::Stopped&) {
        // A stopped loop that no Interrupt::run took back: its exception is
        // gone with the Interrupt, but the call was still interrupted.
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const parallel::Forked& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown native failure");
    }
    return fail;
}

// For entries that return a new object (functions, methods, getters).
template <class F>
PyObject* entry(F&& body) noexcept {
    return guard<PyObject*>(nullptr, std::forward<F>(body), [](Ref r) noexcept { return r.release(); });
}

// For slots that return 0 on success and -1 on error (setters, item
// assignment, init).
template <class F>
int entry_status(F&& body) noexcept {
    return guard<int>(-1, std::forward<F>(body), [](std::monostate) noexcept { return 0; });
}

// For slots that return a plain value, with `fail` on error (hash, length,
// truth).
template <class T, class F>
T entry_value(T fail, F&& body) noexcept {
    return guard<T>(fail, std::forward<F>(body), [](T v) noexcept { return v; });
}

}  // namespace py
