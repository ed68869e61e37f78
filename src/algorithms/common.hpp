// Shared pieces of the edit-distance kernels: the cutoff convention, the
// element types, saturating arithmetic and the common-affix scan.
//
// Every kernel is a template over the element type of its two inputs
// (uint8_t for byte strings and ASCII text, uint32_t for code points,
// uint64_t for hashed items) and takes read-only std::span views. Kernels are
// pure: they keep no state, touch no global and may run on any thread. The
// only exception any of them lets out is std::bad_alloc.
#pragma once
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>

namespace algorithms {

// A kernel that takes a cutoff answers with this value when the result is
// worse than the cutoff ("exceeded"). Callers turn it into their own
// out-of-range result; it never reaches Python.
inline constexpr uint64_t kExceeded = std::numeric_limits<uint64_t>::max();

// An optional bound: absent means no limit.
using Cutoff = std::optional<uint64_t>;

template <class T>
concept Element = std::same_as<T, uint8_t> || std::same_as<T, uint32_t> || std::same_as<T, uint64_t>;

// Unsigned arithmetic that sticks at 2^64 - 1 instead of wrapping: costs and
// lengths supplied by callers can be anything up to that value.
constexpr uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kExceeded : r;
}
constexpr uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kExceeded : r;
}

// The element count of a table sized by a product; a product that does not
// fit is reported like any other allocation failure.
inline size_t checked_product(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r) || r > std::numeric_limits<size_t>::max() / sizeof(uint64_t))
        throw std::bad_alloc();
    return r;
}

// Number of leading positions at which a and b hold equal elements (at most
// min(len)). Compares eight bytes at a time: this runs on every call, and
// most real pairs share long stretches.
template <Element T>
inline size_t common_prefix(const T* a, const T* b, size_t n) noexcept {
    size_t i = 0;
    if constexpr (sizeof(T) < 8 && std::endian::native == std::endian::little) {
        constexpr size_t per = 8 / sizeof(T);
        for (; i + per <= n; i += per) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / (8 * sizeof(T));
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Number of trailing positions with equal elements, counted from the ends of
// a[0..la) and b[0..lb) while both are non-empty.
template <Element T>
inline size_t common_suffix(const T* a, size_t la, const T* b, size_t lb) noexcept {
    size_t n = la < lb ? la : lb;
    size_t i = 0;
    if constexpr (sizeof(T) < 8 && std::endian::native == std::endian::little) {
        constexpr size_t per = 8 / sizeof(T);
        for (; i + per <= n; i += per) {
            uint64_t x, y;
            std::memcpy(&x, a + la - i - per, 8);
            std::memcpy(&y, b + lb - i - per, 8);
            if (x != y) return i + static_cast<size_t>(std::countl_zero(x ^ y)) / (8 * sizeof(T));
        }
    }
    while (i < n && a[la - 1 - i] == b[lb - 1 - i]) ++i;
    return i;
}

// The common prefix and suffix of two sequences and the two middles left
// between them. The suffix is counted on what the prefix leaves.
template <Element T>
struct Affix {
    size_t prefix = 0;
    size_t suffix = 0;
    std::span<const T> s1, s2;  // the middles
};

template <Element T>
inline Affix<T> strip_affix(std::span<const T> s1, std::span<const T> s2) noexcept {
    Affix<T> r;
    size_t n = s1.size() < s2.size() ? s1.size() : s2.size();
    r.prefix = common_prefix(s1.data(), s2.data(), n);
    const T* a = s1.data() + r.prefix;
    const T* b = s2.data() + r.prefix;
    size_t la = s1.size() - r.prefix, lb = s2.size() - r.prefix;
    r.suffix = common_suffix(a, la, b, lb);
    r.s1 = {a, la - r.suffix};
    r.s2 = {b, lb - r.suffix};
    return r;
}

inline constexpr uint64_t abs_diff(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : b - a; }

}  // namespace algorithms
