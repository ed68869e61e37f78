// Kernel bounds derived from a floating-point score_cutoff.
//
// A normalised metric compares x / n (or 1 - x / n) with a cutoff c in
// double precision. Handing the kernel the bound floor(c * n) is tempting but
// wrong at the edges: c * n can round below an integer k while k / n rounds
// to exactly c, and the pair whose score equals the cutoff would be cut. The
// bounds here leave two units of room, far more than the rounding of any n
// below 2^50, so a kernel that reports "above the bound" always describes a
// pair that the exact comparison rejects too; the exact comparison then
// decides every other pair. No bound is derived where none can bite or where
// it could not be made safe (a NaN cutoff rejects nothing).
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>

namespace distance::metrics {

inline constexpr uint64_t kSafeBoundLimit = uint64_t{1} << 50;

// The largest x that can still satisfy x / n <= c.
inline std::optional<uint64_t> bound_for_distance(const std::optional<double>& c, uint64_t n) noexcept {
    if (!c || std::isnan(*c) || *c >= 1.0 || n >= kSafeBoundLimit) return std::nullopt;
    const double v = *c <= 0.0 ? 0.0 : std::floor(*c * static_cast<double>(n));
    return static_cast<uint64_t>(v) + 2;
}

// The largest x that can still satisfy 1 - x / n >= c.
inline std::optional<uint64_t> bound_for_similarity(const std::optional<double>& c, uint64_t n) noexcept {
    if (!c || std::isnan(*c) || *c <= 0.0 || n >= kSafeBoundLimit) return std::nullopt;
    if (*c > 1.0) return 0;  // nothing passes
    return static_cast<uint64_t>(std::floor((1.0 - *c) * static_cast<double>(n))) + 2;
}

}  // namespace distance::metrics
