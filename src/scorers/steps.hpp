// The scoring steps of the ratio scorers on two converted inputs: what each
// scorer does between conversion and the cutoff rule, with the cutoff rule
// applied. Plain C++ (no interpreter): the Python functions run them inside
// their frame, and the batch functions run them on pool workers for texts
// that the byte road cannot read.
//
// Each step is a struct with `bytes` (two byte strings, no cutoff: the call
// that tight loops make) and `score` (two converted sequences; `c` is never
// NaN).
#pragma once
#include <optional>
#include <string>

#include "scorers/byte_scorers.hpp"
#include "scorers/ratio.hpp"
#include "scorers/token_ratio.hpp"
#include "scorers/token_scorers.hpp"
#include "types/utf8.hpp"
#include "types/seq.hpp"

namespace fuzz::steps {

using types::Seq;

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

inline double widened_ratio(const Seq& a, const Seq& b, ScoreCutoff c) {
    return types::visit_widened(a, b, [&](auto x, auto y) { return indel_score(x, y, c); });
}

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

inline double partial_token_set_ratio_fast(Bytes a, Bytes b, ScoreCutoff) { return partial_token_set_score(a, b); }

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

}  // namespace fuzz::steps
