#include "distance/edits/score_format.hpp"

#include <charconv>
#include <cmath>

namespace distance::edits {

std::string format_score(double score) {
    if (std::isnan(score)) return "NaN";
    // to_chars without a precision picks the shortest digits that round
    // trip; in fixed notation the largest double needs 309 digits.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

}  // namespace distance::edits
