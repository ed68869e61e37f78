// The byte-string scorer entry points against the Python-facing scorers, in
// an embedded interpreter with the module built in: on random pairs, with
// and without the query's token cache and a cutoff, every entry point must
// give what the scorer of the same name gives on the same two byte strings.
// Also the query token cache itself.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "py/python.hpp"
#include "scorers/byte_scorers.hpp"

// Initialiser of the built-in module, registered with the interpreter before it starts.
PyMODINIT_FUNC PyInit__sorvane(void);

namespace {

// The imported module, set by Interpreter::SetUp and released in TearDown, is shared by every
// test.
PyObject* module = nullptr;

// Runs once before all tests and once after them. PyImport_AppendInittab must come before
// Py_InitializeEx, and the argument 0 starts the interpreter without installing signal handlers.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        PyImport_AppendInittab("_sorvane", PyInit__sorvane);
        Py_InitializeEx(0);
        module = PyImport_ImportModule("_sorvane");
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override {
        // The module reference is dropped while the interpreter still exists, before finalizing.
        Py_CLEAR(module);
        Py_FinalizeEx();
    }
};
// gtest takes ownership of the environment; the variable exists only so that registration happens
// during static initialization.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Interpreter);

using fuzz::Bytes;
using fuzz::ScoreCutoff;

// A view over the string's bytes, valid only while s lives.
Bytes bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// name(a, b, score_cutoff=c) through the Python road.
double python_score(const char* name, const std::string& a, const std::string& b, ScoreCutoff c) {
    PyObject* fn = PyObject_GetAttrString(module, name);
    EXPECT_NE(fn, nullptr);
    // The third argument is the cutoff or None. None gets an extra reference so that the shared
    // release loop below stays balanced.
    PyObject* args[3] = {PyBytes_FromStringAndSize(a.data(), static_cast<Py_ssize_t>(a.size())),
                         PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())),
                         c ? PyFloat_FromDouble(*c) : (Py_INCREF(Py_None), Py_None)};
    PyObject* kwnames = Py_BuildValue("(s)", "score_cutoff");
    // Vectorcall counts keywords apart from positional arguments, so nargs is 2 while args holds
    // 3, the last one named by kwnames.
    PyObject* r = PyObject_Vectorcall(fn, args, 2, kwnames);
    // NaN is the result on failure; it equals no expected value, so the later comparison fails as
    // well.
    double v = NAN;
    if (r == nullptr) {
        PyErr_Print();
        ADD_FAILURE() << name;
    } else {
        v = PyFloat_AsDouble(r);
    }
    Py_XDECREF(r);
    Py_DECREF(kwnames);
    for (PyObject* o : args) Py_DECREF(o);
    Py_DECREF(fn);
    return v;
}

using Entry = std::function<double(Bytes, Bytes, ScoreCutoff, const fuzz::QueryTokenCache*)>;

// Pairs a Python scorer name with the C++ entry point that must return the same value.
struct Case {
    const char* python;
    Entry entry;
};

// A score below the cutoff becomes 0. A NaN cutoff never compares true, so the score passes
// unchanged.
double threshold(double score, ScoreCutoff c) { return c && score < *c ? 0.0 : score; }

// Two rows share fuzz_token_ratio: the second requires the larger value of the fused sort-and-set
// routine to match it too. Entries that ignore the cache take it as an unnamed auto parameter.
const Case cases[] = {
    {"fuzz_ratio", [](Bytes a, Bytes b, ScoreCutoff c, auto) { return fuzz::ratio_bytes(a, b, c); }},
    {"fuzz_qratio", [](Bytes a, Bytes b, ScoreCutoff c, auto) { return fuzz::qratio_bytes(a, b, c); }},
    {"fuzz_wratio", [](Bytes a, Bytes b, ScoreCutoff c, auto q) { return fuzz::wratio_bytes(a, b, c, q); }},
    {"fuzz_partial_ratio", [](Bytes a, Bytes b, ScoreCutoff c, auto) { return fuzz::partial_ratio_bytes(a, b, c); }},
    {"fuzz_token_sort_ratio",
     [](Bytes a, Bytes b, ScoreCutoff c, auto q) { return fuzz::token_sort_ratio_bytes(a, b, c, q); }},
    {"fuzz_partial_token_sort_ratio",
     [](Bytes a, Bytes b, ScoreCutoff c, auto q) { return fuzz::partial_token_sort_ratio_bytes(a, b, c, q); }},
    {"fuzz_token_set_ratio",
     [](Bytes a, Bytes b, ScoreCutoff c, auto q) { return fuzz::token_set_ratio_bytes(a, b, c, q); }},
    {"fuzz_partial_token_set_ratio",
     [](Bytes a, Bytes b, ScoreCutoff c, auto) { return threshold(fuzz::partial_token_set_score(a, b), c); }},
    {"fuzz_token_ratio",
     [](Bytes a, Bytes b, ScoreCutoff c, auto q) { return fuzz::token_ratio_bytes(a, b, c, q); }},
    {"fuzz_token_ratio",  // the fused routine, the caller taking the larger value
     [](Bytes a, Bytes b, ScoreCutoff c, auto q) {
         // A missing cutoff is passed as 0.0 to the fused routine, while threshold still sees no
         // cutoff.
         const auto [sort, set] = fuzz::token_sort_and_set_cutoff(a, b, q, c ? *c : 0.0);
         return threshold(std::fmax(sort, set), c);
     }},
    {"fuzz_partial_token_ratio",
     [](Bytes a, Bytes b, ScoreCutoff c, auto q) { return fuzz::partial_token_ratio_bytes(a, b, c, q); }},
};

std::string random_text(std::mt19937_64& rng, size_t n) {
    static const std::vector<std::string> pieces[] = {
        {"a", "b", " "},
        {"a", "b", "c", "d", " ", "  ", "ab"},
        {"x", "y", "\t", " ", "\xc3\xa9", "\xe3\x80\x80", "\xc2\xa0"},  // é, ideographic and no-break space
        {"new", "york", "mets", " ", "yankees", "the"},
        {"a", "b", " ", "\xff", "\xe2\x82"},  // not valid UTF-8
    };
    // One piece set is picked for each text, so the two inputs can differ in kind. The text stops
    // at the first length of at least n, so it can run past n by less than the longest piece, and
    // n = 0 gives an empty text.
    const auto& p = pieces[rng() % std::size(pieces)];
    std::string s;
    while (s.size() < n) s += p[rng() % p.size()];
    return s;
}

TEST(ByteEntryPoints, AgreeWithPythonScorers) {
    std::mt19937_64 rng(12);
    // Lengths on both sides of 64, the word size of the bit-vector kernels.
    const size_t lengths[] = {0, 1, 2, 5, 9, 16, 30, 63, 64, 65, 90};
    for (int iter = 0; iter < 400; ++iter) {
        const std::string a = random_text(rng, lengths[rng() % std::size(lengths)]);
        std::string b = random_text(rng, lengths[rng() % std::size(lengths)]);
        // One pair in eight has b equal to a, and one in eight is a suffix of a, a space, then a;
        // when both apply, the second wins.
        if (rng() % 8 == 0) b = a;
        if (rng() % 8 == 0 && !a.empty()) b = a.substr(rng() % a.size()) + " " + a;
        const fuzz::QueryTokenCache cache(bytes(a));
        for (const Case& k : cases) {
            const double exact = python_score(k.python, a, b, std::nullopt);
            std::uniform_real_distribution<double> u(0.0, 100.0);
            // Cutoffs: none, random, exactly the score, just above it, NaN and negative. The two
            // middle ones probe the boundary from both sides.
            const ScoreCutoff cutoffs[] = {std::nullopt, u(rng), exact, std::nextafter(exact, 200.0), NAN, -1.0};
            for (ScoreCutoff c : cutoffs) {
                const double want = python_score(k.python, a, b, c);
                // Each entry runs without a cache and with a cache built from a; both results must
                // equal the Python value.
                EXPECT_EQ(k.entry(bytes(a), bytes(b), c, nullptr), want)
                    << k.python << " a=" << a << " b=" << b << " cutoff=" << (c ? *c : -999);
                EXPECT_EQ(k.entry(bytes(a), bytes(b), c, &cache), want)
                    << k.python << " (cache) a=" << a << " b=" << b << " cutoff=" << (c ? *c : -999);
            }
        }
    }
}

TEST(ByteEntryPoints, EmptyInputs) {
    EXPECT_EQ(fuzz::partial_ratio_bytes({}, {}), 100.0);
    EXPECT_EQ(fuzz::partial_ratio_bytes(bytes("ab"), {}), 0.0);
    // A whitespace-only query has no tokens: token_set_ratio gives 0 for it, while token_ratio
    // gives 100.
    EXPECT_EQ(fuzz::token_set_ratio_bytes(bytes(" "), bytes("")), 0.0);
    EXPECT_EQ(fuzz::token_ratio_bytes(bytes(" "), bytes("")), 100.0);
    EXPECT_EQ(fuzz::wratio_bytes({}, bytes("a")), 0.0);
    EXPECT_EQ(fuzz::wratio_bytes(bytes("a"), {}), 0.0);
    EXPECT_EQ(fuzz::partial_token_set_score(bytes("a x"), bytes("a y")), 100.0);
}

TEST(QueryTokenCache, Fields) {
    // sorted_key joins the sorted tokens with single spaces, giving "a a b b". hist counts the
    // bytes of that key (three spaces), and pm marks positions in it: 'a' at 0 and 2, spaces at 1,
    // 3 and 5.
    const fuzz::QueryTokenCache c("  b\ta\nb a");
    EXPECT_EQ(c.sorted_key, "a a b b");
    EXPECT_EQ(c.unique_tokens, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(c.pm_ready);
    EXPECT_EQ(c.hist['a'], 2);
    EXPECT_EQ(c.hist[' '], 3);
    EXPECT_EQ(c.pm.byte('a'), 0b101u);
    EXPECT_EQ(c.pm.byte(' '), 0b101010u);

    // Whitespace only: an empty key, no tokens and no mask.
    const fuzz::QueryTokenCache empty("   ");
    EXPECT_EQ(empty.sorted_key, "");
    EXPECT_TRUE(empty.unique_tokens.empty());
    EXPECT_FALSE(empty.pm_ready);

    // The mask is ready for a key of up to 64 bytes ('y' lands in bit 63). At 65 bytes pm stays
    // zero, but hist is still filled.
    const fuzz::QueryTokenCache k64(std::string(63, 'x') + "y");
    EXPECT_TRUE(k64.pm_ready);
    EXPECT_EQ(k64.pm.byte('y'), uint64_t{1} << 63);
    const fuzz::QueryTokenCache k65(std::string(65, 'x'));
    EXPECT_FALSE(k65.pm_ready);
    EXPECT_EQ(k65.hist['x'], 65);
    EXPECT_EQ(k65.pm.byte('x'), 0u);
    // A key holding bytes of 128 or more is not masked either; hist counts the raw bytes, such as
    // 0xC3.
    const fuzz::QueryTokenCache wide("ab \xc3\xa9");
    EXPECT_FALSE(wide.pm_ready);
    EXPECT_EQ(wide.hist[0xC3], 1);
    EXPECT_EQ(wide.sorted_key, "ab \xc3\xa9");
}

}  // namespace
