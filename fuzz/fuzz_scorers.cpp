// Fuzz target of the ratio scorers' byte entry points (scorers/byte_scorers.hpp)
// against the road the Python-facing scorers take on converted inputs: the
// Indel ratio and window search over element spans, and the token scorers
// over the text a byte string reads as (itself when valid UTF-8, else its
// lossy decoding).
//
// Input: a mode byte, a split byte, a cutoff byte, then the two byte
// strings. Checked beyond "no crash, no sanitizer report":
// - each byte entry point gives the score of the general road, exactly;
// - a prepared query (QueryTokenCache) changes no score;
// - with a cutoff a score at or above it is unchanged and one below it is
//   0 (the weighted ratio may also keep an early 100);
// - scores lie in [0, 100].
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scorers/byte_scorers.hpp"
#include "scorers/ratio.hpp"
#include "scorers/token_scorers.hpp"
#include "types/utf8.hpp"

namespace {

using fuzz::Bytes;
using fuzz::ScoreCutoff;
using fuzz::TokenInput;

[[noreturn]] void fail(const char* what, double got, double want) {
    std::fprintf(stderr, "%s: got %.17g, want %.17g\n", what, got, want);
    std::abort();
}
void same(const char* what, double got, double want) {
    if (std::memcmp(&got, &want, sizeof got) != 0 && !(got == want)) fail(what, got, want);
}

// A byte string as the token scorers of the Python road read it.
struct Text {
    std::string owned;
    TokenInput in;
    explicit Text(Bytes b) {
        if (types::utf8::is_valid(b.data(), b.size())) {
            in = TokenInput::of_text(b);
        } else {
            owned = types::utf8::lossy(b.data(), b.size());
            in = TokenInput::of_text({reinterpret_cast<const uint8_t*>(owned.data()), owned.size()});
        }
    }
};

void check_cutoff(const char* what, double with_cut, double plain, ScoreCutoff c, bool early_100 = false) {
    if (!(plain >= 0.0 && plain <= 100.0)) fail(what, plain, 0);
    if (!c) return;
    if (early_100 && with_cut == 100.0 && plain == 100.0) return;
    same(what, with_cut, plain >= *c ? plain : 0.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    ScoreCutoff c;
    if (data[2] != 255) c = data[2] <= 200 ? data[2] / 2.0 : std::nan("");
    const Bytes body(data + 3, size - 3);
    const size_t cut = body.size() * data[1] / 256;
    const Bytes a = body.first(cut), b = body.subspan(cut);
    const Text ta(a), tb(b);
    const fuzz::QueryTokenCache cache(a);
    const fuzz::QueryTokenCache* qc = mode & 1 ? &cache : nullptr;
    const ScoreCutoff eff = fuzz::effective_cutoff(c);

    const double ratio = fuzz::ratio_bytes(a, b);
    same("ratio", ratio, fuzz::indel_score(a, b));
    {
        std::vector<uint32_t> wa(a.begin(), a.end()), wb(b.begin(), b.end());
        same("ratio at 32 bits", ratio, fuzz::indel_score(std::span<const uint32_t>(wa), std::span<const uint32_t>(wb)));
    }
    check_cutoff("ratio with a cutoff", fuzz::ratio_bytes(a, b, c), ratio, eff);
    const double qratio = fuzz::qratio_bytes(a, b);
    same("qratio", qratio, a.empty() || b.empty() ? 0.0 : ratio);
    check_cutoff("qratio with a cutoff", fuzz::qratio_bytes(a, b, c), qratio, eff);

    const double partial = fuzz::partial_ratio_bytes(a, b);
    same("partial ratio", partial, a.empty() && b.empty() ? 100.0 : fuzz::partial_ratio_vecs(a, b));
    check_cutoff("partial ratio with a cutoff", fuzz::partial_ratio_bytes(a, b, c), partial, eff);

    struct Token {
        const char* name;
        double (*bytes)(Bytes, Bytes, ScoreCutoff, const fuzz::QueryTokenCache*);
        double (*general)(const TokenInput&, const TokenInput&, ScoreCutoff);
    };
    const Token tokens[] = {
        {"token sort", fuzz::token_sort_ratio_bytes, fuzz::token_sort_ratio},
        {"token set", fuzz::token_set_ratio_bytes, fuzz::token_set_ratio},
        {"token ratio", fuzz::token_ratio_bytes, fuzz::token_ratio},
        {"partial token sort", fuzz::partial_token_sort_ratio_bytes, fuzz::partial_token_sort_ratio},
        {"partial token ratio", fuzz::partial_token_ratio_bytes, fuzz::partial_token_ratio},
    };
    for (const Token& t : tokens) {
        const double plain = t.bytes(a, b, std::nullopt, nullptr);
        same(t.name, plain, t.general(ta.in, tb.in, std::nullopt));
        same(t.name, t.bytes(a, b, std::nullopt, qc), plain);
        check_cutoff(t.name, t.bytes(a, b, c, qc), plain, eff);
    }
    const double pts = fuzz::partial_token_set_score(a, b);
    same("partial token set", pts, fuzz::partial_token_set_ratio(ta.in, tb.in, std::nullopt));

    const double w = fuzz::wratio_bytes(a, b);
    same("wratio with a prepared query", fuzz::wratio_bytes(a, b, std::nullopt, qc), w);
    check_cutoff("wratio with a cutoff", fuzz::wratio_bytes(a, b, c, qc), w, eff, true);
    return 0;
}
