// The text of a score in the repr of `ScoreAlignment`: the shortest decimal
// that reads back as the same double, written positionally (never with an
// exponent) and without a fractional part when the value is integral, so
// 100.0 gives "100", 1e21 a one and twenty-one zeros and 1e-7 "0.0000001".
// Neither repr(float) (which switches to exponents) nor %g (which rounds to
// a fixed number of digits) gives this.
#pragma once
#include <string>

namespace distance::edits {

// NaN of either sign gives "NaN", the infinities "inf" and "-inf", negative
// zero "-0".
std::string format_score(double score);

}  // namespace distance::edits
