// The ratio scorers' frame: one road for every scorer (arguments, missing
// input, processor, conversion, scoring step, cutoff rule), and a small
// struct per scorer that says how it scores two converted sequences and, for
// the call that tight loops make, two plain byte strings.
#include "scorers/scorers_py.hpp"

#include <array>
#include <string>

#include "cabi/plain.hpp"
#include "distance/edits/records_py.hpp"
#include "py/args.hpp"
#include "py/types.hpp"
#include "scorers/ratio.hpp"
#include "scorers/token_ratio.hpp"
#include "scorers/token_scorers.hpp"
#include "types/seq_py.hpp"
#include "types/utf8.hpp"

namespace fuzz {
namespace {

using types::Seq;

constexpr std::array<py::Param, 4> params = {{{"s1"}, {"s2"}, {"processor", py::kw_only}, {"score_cutoff", py::kw_only}}};

// A converted input as the token scorers read it: text (a byte string that
// is valid UTF-8 as it is, else its lossy decoding; the UTF-8 form of other
// text), or items standing as one token.
class TokenText {
public:
    explicit TokenText(const Seq& s) {
        switch (s.kind()) {
            case types::Kind::Bytes: {
                const auto b = s.bytes();
                if (types::utf8::is_valid(b.data(), b.size())) {
                    in_ = TokenInput::of_text(b);
                    return;
                }
                break;
            }
            case types::Kind::Hashes: in_ = TokenInput::of_items(s.hashes()); return;
            default: break;
        }
        owned_ = s.to_string_lossy();
        in_ = TokenInput::of_text({reinterpret_cast<const uint8_t*>(owned_.data()), owned_.size()});
    }
    TokenText(const TokenText&) = delete;
    TokenText& operator=(const TokenText&) = delete;
    const TokenInput& get() const noexcept { return in_; }

private:
    std::string owned_;
    TokenInput in_;
};

template <class F>
double on_tokens(const Seq& a, const Seq& b, F&& f) {
    const TokenText ta(a), tb(b);
    return f(ta.get(), tb.get());
}

double widened_ratio(const Seq& a, const Seq& b, ScoreCutoff c) {
    return types::visit_widened(a, b, [&](auto x, auto y) { return indel_score(x, y, c); });
}

// Scoring steps. Each gives the final score (cutoff rule applied); `c` is
// never NaN here.
struct Ratio {
    static double bytes(Bytes a, Bytes b) { return ratio_bytes(a, b); }
    static double score(const Seq& a, const Seq& b, ScoreCutoff c) { return apply_cutoff(widened_ratio(a, b, c), c); }
};

struct QRatio {
    static double bytes(Bytes a, Bytes b) { return qratio_bytes(a, b); }
    static double score(const Seq& a, const Seq& b, ScoreCutoff c) {
        if (a.empty() || b.empty()) return 0.0;
        return Ratio::score(a, b, c);
    }
};

struct PartialRatio {
    static double bytes(Bytes a, Bytes b) { return partial_ratio_bytes(a, b); }
    static double score(const Seq& a, const Seq& b, ScoreCutoff c) {
        if (a.empty() && b.empty()) return apply_cutoff(100.0, c);
        return apply_cutoff(types::visit_widened(a, b, [](auto x, auto y) { return partial_ratio_vecs(x, y); }), c);
    }
};

double partial_token_set_ratio_fast(Bytes a, Bytes b, ScoreCutoff) { return partial_token_set_score(a, b); }

#define SV_TOKEN_SCORER(Name, bytes_fn, token_fn)                                                    \
    struct Name {                                                                                    \
        static double bytes(Bytes a, Bytes b) { return bytes_fn(a, b, std::nullopt); }               \
        static double score(const Seq& a, const Seq& b, ScoreCutoff c) {                             \
            return on_tokens(a, b, [&](const TokenInput& x, const TokenInput& y) { return token_fn(x, y, c); }); \
        }                                                                                            \
    };
SV_TOKEN_SCORER(TokenSortRatio, token_sort_ratio_bytes, token_sort_ratio)
SV_TOKEN_SCORER(TokenSetRatio, token_set_ratio_bytes, token_set_ratio)
SV_TOKEN_SCORER(TokenRatio, token_ratio_bytes, token_ratio)
SV_TOKEN_SCORER(PartialTokenSortRatio, partial_token_sort_ratio_bytes, partial_token_sort_ratio)
SV_TOKEN_SCORER(PartialTokenSetRatio, partial_token_set_ratio_fast, partial_token_set_ratio)
SV_TOKEN_SCORER(PartialTokenRatio, partial_token_ratio_bytes, partial_token_ratio)
#undef SV_TOKEN_SCORER

struct WRatio {
    static double bytes(Bytes a, Bytes b) { return wratio_bytes(a, b); }
    static double score(const Seq& a, const Seq& b, ScoreCutoff c) {
        // Two byte-kind inputs are exactly the byte entry point's case:
        // lengths and the plain comparisons on the bytes, tokens on the text
        // they read as.
        if (a.kind() == types::Kind::Bytes && b.kind() == types::Kind::Bytes)
            return wratio_bytes(a.bytes(), b.bytes(), c);
        std::optional<TokenText> ta, tb;
        auto texts = [&] {
            if (!ta) {
                ta.emplace(a);
                tb.emplace(b);
            }
        };
        return wratio_steps(
            a.size(), b.size(), c, [&](ScoreCutoff cc) { return widened_ratio(a, b, cc); },
            [&] { return types::visit_widened(a, b, [](auto x, auto y) { return partial_ratio_vecs(x, y); }); },
            [&](double cc) {
                texts();
                return token_sort_and_set(ta->get(), tb->get(), cc);
            },
            [&](double cc) {
                texts();
                return partial_token_ratio_sc(ta->get(), tb->get(), cc);
            });
    }
};

// The road of one call through a scorer body.
template <class S>
py::Result<double> body(PyObject* s1, PyObject* s2, PyObject* processor, ScoreCutoff c) noexcept {
    try {
        if (types::is_none(s1) || types::is_none(s2)) return 0.0;
        SV_TRY(types::ProcessedArgs processed, types::get_processed_args(s1, s2, processor));
        SV_TRY(Seq seq1, types::extract_single(processed.s1.get()));
        SV_TRY(Seq seq2, types::extract_single(processed.s2.get()));
        return S::score(seq1, seq2, effective_cutoff(c));
    } catch (const std::bad_alloc&) {
        return py::Error::memory_error();
    } catch (const std::exception& e) {
        // Bodies are also called outside the entry's barrier.
        py::raise_panic(e.what());
        return py::Error::fetch();
    }
}

struct Bound {
    PyObject* s1;
    PyObject* s2;
    PyObject* processor;
    ScoreCutoff cutoff;
};

py::Result<Bound> bind(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    py::Args<4> a;
    SV_CHECK(py::bind_fast(fname, params, 2, args, nargs, kwnames, a));
    SV_TRY(ScoreCutoff cutoff, py::optional_arg("score_cutoff", a[3], py::to_f64));
    return Bound{a[0], a[1], a[2], cutoff};
}

template <class S>
PyObject* call(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The call that tight loops make: two plain byte strings by position.
    std::span<const uint8_t> x, y;
    if (kwnames == nullptr && nargs == 2 && types::plain_byte_view(args[0], x) && types::plain_byte_view(args[1], y)) {
        try {
            return PyFloat_FromDouble(S::bytes(x, y));
        } catch (...) {
            // the general road reports the failure
        }
    }
    return py::entry([&]() -> py::Result<py::Ref> {
        SV_TRY(Bound b, bind(fname, args, nargs, kwnames));
        SV_TRY(double score, body<S>(b.s1, b.s2, b.processor, b.cutoff));
        return py::check(PyFloat_FromDouble(score));
    });
}

// The alignment: the window search with positions, both directions on
// equal lengths.
py::Result<py::Ref> alignment(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SV_TRY(Bound b, bind("fuzz_partial_ratio_alignment", args, nargs, kwnames));
    if (types::is_none(b.s1) || types::is_none(b.s2)) return py::Ref::borrow(Py_None);
    SV_TRY(types::ProcessedArgs processed, types::get_processed_args(b.s1, b.s2, b.processor));
    SV_TRY(Seq seq1, types::extract_single(processed.s1.get()));
    SV_TRY(Seq seq2, types::extract_single(processed.s2.get()));
    const size_t len1 = seq1.size(), len2 = seq2.size();
    const distance::edits::ScoreAlignment al = types::visit_widened(seq1, seq2, [&](auto x, auto y) {
        distance::edits::ScoreAlignment r;
        if (len1 <= len2) {
            const WindowResult w = window_search(x, y);
            r = {w.score, 0, len1, w.start, w.end};
            if (w.score < 100.0 && len1 == len2) {
                const WindowResult w2 = window_search(y, x);
                if (w2.score > w.score) r = {w2.score, w2.start, w2.end, 0, len2};
            }
        } else {
            const WindowResult w = window_search(y, x);
            r = {w.score, w.start, w.end, 0, len2};
        }
        return r;
    });
    const ScoreCutoff c = effective_cutoff(b.cutoff);
    if (c && al.score < *c) return py::Ref::borrow(Py_None);
    return distance::edits::into_pyobject(al);
}

}  // namespace

#define SV_BODY(name, S)                                                                                      \
    py::Result<double> name(PyObject* s1, PyObject* s2, PyObject* processor, ScoreCutoff score_cutoff) noexcept { \
        return body<S>(s1, s2, processor, score_cutoff);                                                      \
    }
SV_BODY(fuzz_ratio, Ratio)
SV_BODY(fuzz_qratio, QRatio)
SV_BODY(fuzz_wratio, WRatio)
SV_BODY(fuzz_partial_ratio, PartialRatio)
SV_BODY(fuzz_token_sort_ratio, TokenSortRatio)
SV_BODY(fuzz_partial_token_sort_ratio, PartialTokenSortRatio)
SV_BODY(fuzz_token_set_ratio, TokenSetRatio)
SV_BODY(fuzz_partial_token_set_ratio, PartialTokenSetRatio)
SV_BODY(fuzz_token_ratio, TokenRatio)
SV_BODY(fuzz_partial_token_ratio, PartialTokenRatio)
#undef SV_BODY

#define SV_SCORER_DEF(name, S)                                                                                   \
    PyMethodDef name##_def = py::fastcall_def(                                                                   \
        #name,                                                                                                   \
        [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* {        \
            return call<S>(#name, args, nargs, kwnames);                                                         \
        },                                                                                                       \
        #name "(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");                                         \
    SV_PLAIN_ENTRY(name, ::cabi::Scorer<S>);
SV_SCORER_DEF(fuzz_ratio, Ratio)
SV_SCORER_DEF(fuzz_qratio, QRatio)
SV_SCORER_DEF(fuzz_wratio, WRatio)
SV_SCORER_DEF(fuzz_partial_ratio, PartialRatio)
SV_SCORER_DEF(fuzz_token_sort_ratio, TokenSortRatio)
SV_SCORER_DEF(fuzz_partial_token_sort_ratio, PartialTokenSortRatio)
SV_SCORER_DEF(fuzz_token_set_ratio, TokenSetRatio)
SV_SCORER_DEF(fuzz_partial_token_set_ratio, PartialTokenSetRatio)
SV_SCORER_DEF(fuzz_token_ratio, TokenRatio)
SV_SCORER_DEF(fuzz_partial_token_ratio, PartialTokenRatio)
#undef SV_SCORER_DEF

PyMethodDef fuzz_partial_ratio_alignment_def = py::fastcall_def(
    "fuzz_partial_ratio_alignment",
    [](PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept -> PyObject* {
        return py::entry([&] { return alignment(args, nargs, kwnames); });
    },
    "fuzz_partial_ratio_alignment(s1, s2, *, processor=None, score_cutoff=None)\n--\n\n");

}  // namespace fuzz
