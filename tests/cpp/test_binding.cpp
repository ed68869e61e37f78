// The binding layer seen from C++, inside an embedded interpreter: the
// exception barrier, errors carried as values, argument binding texts, the
// borrow flag and the signal check of long calls. Python reaches these only
// through the module's functions.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/error.hpp"
#include "py/interrupt.hpp"

namespace {

// gtest runs SetUp before the first test and TearDown after the last, so every test runs inside
// one live interpreter; Py_InitializeEx(0) leaves signal handlers uninstalled.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};
// Registering from a namespace-scope initializer adds the environment before the tests run; gtest
// takes ownership of the pointer.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The raised exception's type name and message, clearing it.
std::pair<std::string, std::string> take_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns a lazily stored value into an instance of its type, so tp_name and str()
    // describe the real exception.
    PyErr_NormalizeException(&type, &value, &tb);
    // An empty name means no exception was pending.
    std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "";
    std::string text;
    if (value) {
        PyObject* s = PyObject_Str(value);
        // The UTF-8 buffer belongs to s, so it is copied into text before s is released.
        if (s) text = PyUnicode_AsUTF8(s);
        Py_XDECREF(s);
    }
    // Releasing the three fetched references leaves the interpreter with no pending error.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return {name, text};
}

TEST(Barrier, ResultErrorIsRaised) {
    // entry turns an error held in the Result into a raised exception and returns nullptr to the
    // caller.
    PyObject* r = py::entry([]() -> py::Result<py::Ref> { return py::Error::value_error("bad value"); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(take_error(), std::make_pair(std::string("ValueError"), std::string("bad value")));
}

TEST(Barrier, BadAllocBecomesMemoryError) {
    PyObject* r = py::entry([]() -> py::Result<py::Ref> { throw std::bad_alloc(); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(take_error().first, "MemoryError");
}

TEST(Barrier, OtherExceptionsBecomePanicDerivedFromBaseException) {
    PyObject* r = py::entry([]() -> py::Result<py::Ref> { throw std::runtime_error("kernel bug"); });
    EXPECT_EQ(r, nullptr);
    PyObject* type = py::panic_exception_type();
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(type));
    // Deriving from BaseException but not from Exception means a Python "except Exception" clause
    // does not catch it.
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
    EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
    EXPECT_EQ(take_error().second, "kernel bug");

    // The status variant reports failure as -1, and even a thrown int becomes PanicException.
    int rc = py::entry_status([]() -> py::Status { throw 42; });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(take_error().first, "PanicException");
}

TEST(Errors, FetchWithoutErrorGivesSystemError) {
    // Precondition: nothing is pending, so fetch has no exception to take.
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    py::Error e = py::Error::fetch();
    std::move(e).restore();
    EXPECT_EQ(take_error(), std::make_pair(std::string("SystemError"),
                                           std::string("attempted to fetch exception but none was set")));
}

TEST(Errors, ArgumentWrapperOnlyWrapsTypeErrors) {
    // None is not an integer, so the conversion fails with a TypeError that arg prefixes with the
    // argument name.
    auto r = py::arg("score_cutoff", py::to_u64(Py_None));
    ASSERT_FALSE(r.ok());
    std::move(r).error().restore();
    auto [name, text] = take_error();
    EXPECT_EQ(name, "TypeError");
    // rfind at position 0 returns 0 only when text starts with the prefix.
    EXPECT_EQ(text.rfind("argument 'score_cutoff': ", 0), 0u) << text;

    PyObject* negative = PyLong_FromLong(-1);
    auto o = py::arg("score_cutoff", py::to_u64(negative));
    Py_DECREF(negative);
    ASSERT_FALSE(o.ok());
    std::move(o).error().restore();
    // Only the type is checked here: a negative value fails as OverflowError.
    EXPECT_EQ(take_error().first, "OverflowError");
}

TEST(Errors, ArgumentWrapperNamesOnlyTheInterpretersOwnOverflow) {
    // The same OverflowError, once as the interpreter's own conversion
    // failure and once as what the caller's code raised.
    PyErr_SetString(PyExc_OverflowError, "too big");
    // fetch_conversion marks the pending error as the interpreter's own conversion failure, which
    // is why arg prefixes the message.
    py::Error own = py::arg("n", py::Result<uint64_t>(py::Error::fetch_conversion())).error();
    std::move(own).restore();
    EXPECT_EQ(take_error(), std::make_pair(std::string("OverflowError"), std::string("argument 'n': too big")));

    PyErr_SetString(PyExc_OverflowError, "mine");
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Fetching, normalizing and restoring leaves an instance pending, so its identity can be
    // compared afterwards.
    PyErr_Restore(type, value, tb);
    // The extra reference keeps value alive after the error is fetched away, for the pointer
    // comparison.
    Py_INCREF(value);  // to compare with what comes back
    // A plain fetch is not marked as a conversion failure, so arg must pass it through untouched.
    py::Error callers = py::arg("n", py::Result<uint64_t>(py::Error::fetch())).error();
    std::move(callers).restore();
    PyObject *type2 = nullptr, *value2 = nullptr, *tb2 = nullptr;
    PyErr_Fetch(&type2, &value2, &tb2);
    // The same object comes back, neither replaced nor rewrapped.
    EXPECT_EQ(value2, value);
    Py_XDECREF(type2);
    Py_XDECREF(value2);
    Py_XDECREF(tb2);
    Py_DECREF(value);
}

TEST(Converters, StrictBool) {
    EXPECT_TRUE(py::to_bool(Py_True).value());
    EXPECT_FALSE(py::to_bool(Py_False).value());
    PyObject* one = PyLong_FromLong(1);
    // Only True and False convert; the int 1 is refused rather than treated as truthy.
    auto r = py::arg("pad", py::to_bool(one));
    Py_DECREF(one);
    ASSERT_FALSE(r.ok());
    std::move(r).error().restore();
    EXPECT_EQ(take_error(), std::make_pair(std::string("TypeError"),
                                           std::string("argument 'pad': 'int' object cannot be converted to bool")));
}

TEST(Converters, FixedLengthTuple) {
    PyObject* pair = Py_BuildValue("(ii)", 1, 2);
    auto ok = py::to_tuple<2>(pair);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(PyLong_AsLong(ok.value()[1]), 2);
    // A wrong length is a ValueError, and its message carries no argument prefix.
    auto short_tuple = py::arg("weights", py::to_tuple<3>(pair));
    ASSERT_FALSE(short_tuple.ok());
    std::move(short_tuple).error().restore();
    EXPECT_EQ(take_error(), std::make_pair(std::string("ValueError"),
                                           std::string("expected tuple of length 3, but got tuple of length 2")));
    Py_DECREF(pair);
    PyObject* list = Py_BuildValue("[iii]", 1, 1, 1);
    // A list is refused by type even with the right length, and that TypeError is prefixed.
    auto not_tuple = py::arg("weights", py::to_tuple<3>(list));
    Py_DECREF(list);
    ASSERT_FALSE(not_tuple.ok());
    std::move(not_tuple).error().restore();
    EXPECT_EQ(take_error(), std::make_pair(std::string("TypeError"),
                                           std::string("argument 'weights': 'list' object cannot be converted to tuple")));
}

TEST(Binding, KeywordOnlyAndRequiredKeywordMessages) {
    // Going by the text-signature test below, the third field set gives b a None default and the
    // fourth set makes k required.
    static constexpr py::Param params[] = {{"a"}, {"b", py::positional_or_keyword, true}, {"k", py::kw_only, false, true}};
    py::Signature sig("f", params);
    py::Args<3> out;
    PyObject* one = PyLong_FromLong(1);
    PyObject* args[] = {one, one, one};
    // One positional binds a, b may be left out, and with no keywords (nullptr) required k is
    // missing.
    auto r = sig.bind(args, 1, nullptr, out);
    ASSERT_FALSE(r.ok());
    std::move(r).error().restore();
    EXPECT_EQ(take_error().second, "f() missing required keyword-only argument 'k'");
    // Three positionals against two positional parameters; the message says "at most" because b
    // may be left out.
    auto r2 = sig.bind(args, 3, nullptr, out);
    ASSERT_FALSE(r2.ok());
    std::move(r2).error().restore();
    EXPECT_EQ(take_error().second, "f() takes at most 2 positional arguments (3 given)");
    Py_DECREF(one);
}

namespace text_signature {
constexpr py::Param params[] = {{"a"},
                                {"b", py::positional_or_keyword, true},
                                {"k", py::kw_only, false, true},
                                {"pad", py::kw_only, false, false, "True"},
                                {"processor", py::kw_only}};
constexpr py::Param keyword_only[] = {{"k", py::kw_only}};
}  // namespace text_signature

TEST(Binding, TextSignatureFromTheParameterTable) {
    // Defaults show only where a parameter may be left out; "*" once,
    // before the first keyword-only parameter.
    EXPECT_STREQ((py::TextSignature<"f", text_signature::params>::text.data()),
                 "f(a, b=None, *, k, pad=True, processor=None)\n--\n\n");
    // A keyword-only parameter with neither flag shows =None; the trailing "\n--\n\n" is the
    // separator the interpreter expects between a text signature and the docstring.
    EXPECT_STREQ((py::TextSignature<"g", text_signature::keyword_only>::text.data()), "g(*, k=None)\n--\n\n");
}

TEST(Binding, NoPositionalParameters) {
    static constexpr py::Param params[] = {{"k", py::kw_only}};
    py::Signature sig("g", params);
    py::Args<1> out;
    PyObject* args[] = {Py_None};
    // With no positional parameters at all, one positional argument gets its own message.
    auto r = sig.bind(args, 1, nullptr, out);
    ASSERT_FALSE(r.ok());
    std::move(r).error().restore();
    EXPECT_EQ(take_error().second, "g() takes no positional arguments");
}

TEST(Borrow, SharedAndExclusive) {
    py::BorrowFlag flag;
    {
        auto reader = flag.shared();
        ASSERT_TRUE(reader.ok());
        // Shared borrows stack, and the guards hold the flag until the end of the block.
        auto second_reader = flag.shared();
        EXPECT_TRUE(second_reader.ok());
        // An exclusive borrow fails while any shared guard is alive.
        auto writer = flag.exclusive();
        ASSERT_FALSE(writer.ok());
        std::move(writer).error().restore();
        EXPECT_EQ(take_error(), std::make_pair(std::string("RuntimeError"), std::string("Already borrowed")));
    }
    {
        auto writer = flag.exclusive();
        ASSERT_TRUE(writer.ok());
        auto reader = flag.shared();
        // A shared borrow under an exclusive one gets the "mutably" message; a second exclusive
        // gets the plain one.
        ASSERT_FALSE(reader.ok());
        std::move(reader).error().restore();
        EXPECT_EQ(take_error(), std::make_pair(std::string("RuntimeError"), std::string("Already mutably borrowed")));
        auto other_writer = flag.exclusive();
        ASSERT_FALSE(other_writer.ok());
        std::move(other_writer).error().restore();
        EXPECT_EQ(take_error().second, "Already borrowed");
    }
    // Every guard has gone out of scope, so the flag is free for an exclusive borrow again.
    EXPECT_TRUE(flag.exclusive().ok());  // released again
}

// A loop may see the stop through a plain poll and end early without
// throwing (cdist's consumer of finished blocks does): the body then
// returns normally, but the handler's exception was taken out of the
// interpreter, so the call must end with it rather than as if no signal
// had come.
TEST(Interrupt, ExceptionTakenWhileTheBodyFinishesIsRaised) {
    // The Python-level handler raises KeyboardInterrupt with a known message, so the test can tell
    // it from a default interrupt.
    ASSERT_EQ(PyRun_SimpleString("import signal\n"
                                 "def _raise(*_):\n"
                                 "    raise KeyboardInterrupt('from the handler')\n"
                                 "signal.signal(signal.SIGUSR1, _raise)\n"),
              0);
    py::Interrupt interrupt;
    // This marks SIGUSR1 as tripped; its handler runs at the interpreter's next signal check, not
    // here.
    ASSERT_EQ(PyErr_SetInterruptEx(SIGUSR1), 0);
    bool seen = false;
    py::Status st = interrupt.run([&] {
        // The check runs once its interval has passed: within seconds, or
        // the test fails rather than hangs.
        for (int i = 0; i < 10'000 && !seen; ++i) {
            // About 10,000 one-millisecond waits bound the loop to roughly ten seconds.
            seen = interrupt.stop().poll();
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(seen);
    // The body returned normally, yet the status carries the handler's exception.
    ASSERT_FALSE(st.ok());
    std::move(st).error().restore();
    EXPECT_EQ(take_error(), std::make_pair(std::string("KeyboardInterrupt"), std::string("from the handler")));
    // Restoring the default handler keeps the Python function from outliving this test.
    ASSERT_EQ(PyRun_SimpleString("signal.signal(signal.SIGUSR1, signal.SIG_DFL)\n"), 0);
}

}  // namespace
