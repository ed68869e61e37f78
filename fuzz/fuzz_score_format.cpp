// Fuzz target of the score text in the repr of ScoreAlignment
// (distance/edits/score_format.hpp).
//
// Input: the eight bytes of a double (shorter inputs are padded with zero
// bytes). Checked: NaN gives "NaN" and the infinities "inf" and "-inf";
// every finite value gives plain positional digits (no exponent), without a
// fractional part exactly when the value is integral, and reads back to the
// same double, the sign of zero included.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "distance/edits/score_format.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, data, size < 8 ? size : 8);
    double v;
    std::memcpy(&v, bytes, 8);
    const std::string s = distance::edits::format_score(v);
    if (std::isnan(v)) {
        if (s != "NaN") fail("NaN", s);
        return 0;
    }
    if (std::isinf(v)) {
        if (s != (v > 0 ? "inf" : "-inf")) fail("an infinity", s);
        return 0;
    }
    size_t i = s[0] == '-' ? 1 : 0;
    if (std::signbit(v) != (i == 1)) fail("the sign", s);
    size_t dots = 0;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] == '.') ++dots;
        else if (s[k] < '0' || s[k] > '9') fail("plain digits", s);
    }
    if (dots > 1 || s.size() == i || s.back() == '.') fail("one fractional part at most", s);
    if ((dots == 0) != (std::trunc(v) == v)) fail("a fractional part exactly for fractions", s);
    char* end = nullptr;
    const double back = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || std::memcmp(&back, &v, 8) != 0) fail("reads back", s);
    return 0;
}
