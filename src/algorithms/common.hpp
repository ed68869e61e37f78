// Shared pieces of the edit-distance kernels: the cutoff convention, the
// element types, saturating arithmetic and the common-affix scan.
//
// Every kernel is a template over the element type of its two inputs
// (uint8_t for byte strings and ASCII text, uint32_t for code points,
// uint64_t for hashed items) and takes read-only std::span views. Kernels are
// pure: they keep no state and may run on any thread. The only global they
// read is the process's hash key (keyed_hash.hpp), a constant fixed when
// the library loads that places wide values in the pattern masks' maps and
// never changes a result. The only exception any of them lets out is
// std::bad_alloc.
#pragma once
#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>

#include "parallel/stop.hpp"

namespace algorithms {

// Pairs from this many table cells on can run long enough for a caller to
// want to stop them: the kernels are then given the call's stop.
inline constexpr uint64_t kStoppableCells = uint64_t{1} << 20;
// In integers: every call of a metric or scorer on two words asks.
inline bool long_pair(size_t len1, size_t len2) noexcept {
    uint64_t cells;
    return __builtin_mul_overflow(static_cast<uint64_t>(len1), static_cast<uint64_t>(len2), &cells) ||
           cells >= kStoppableCells;
}

// How many steps of `work` word operations (or table cells) a long kernel
// runs between two polls of its stop: a few microseconds of work, so that
// the poll never shows and a stopped call ends within milliseconds.
inline uint32_t ticks_per_check(size_t work) noexcept {
    return static_cast<uint32_t>(std::max<size_t>(1, 16384 / std::max<size_t>(1, work)));
}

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

namespace detail {

inline uint64_t load8(const void* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t load4(const void* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Index of the first differing byte of a[0..n) and b[0..n), or n. Words are
// compared eight bytes at a time, the tail with one overlapping load, short
// inputs with two overlapping four-byte loads: most calls take no loop and
// few branches, which matters for pairs of short words.
inline size_t prefix_bytes(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (n >= 8) {
            size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                const uint64_t x = load8(a + i) ^ load8(b + i);
                if (x) return i + static_cast<size_t>(std::countr_zero(x)) / 8;
            }
            if (i == n) return n;
            const uint64_t x = load8(a + n - 8) ^ load8(b + n - 8);
            return x ? n - 8 + static_cast<size_t>(std::countr_zero(x)) / 8 : n;
        }
        if (n >= 4) {
            const uint32_t lo = load4(a) ^ load4(b);
            if (lo) return static_cast<size_t>(std::countr_zero(lo)) / 8;
            const uint32_t hi = load4(a + n - 4) ^ load4(b + n - 4);
            return hi ? n - 4 + static_cast<size_t>(std::countr_zero(hi)) / 8 : n;
        }
    }
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Number of equal bytes at the ends of the n bytes before a_end and b_end.
inline size_t suffix_bytes(const uint8_t* a_end, const uint8_t* b_end, size_t n) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (n >= 8) {
            size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                const uint64_t x = load8(a_end - i - 8) ^ load8(b_end - i - 8);
                if (x) return i + static_cast<size_t>(std::countl_zero(x)) / 8;
            }
            if (i == n) return n;
            const uint64_t x = load8(a_end - n) ^ load8(b_end - n);
            return x ? n - 8 + static_cast<size_t>(std::countl_zero(x)) / 8 : n;
        }
        if (n >= 4) {
            const uint32_t hi = load4(a_end - 4) ^ load4(b_end - 4);
            if (hi) return static_cast<size_t>(std::countl_zero(hi)) / 8;
            const uint32_t lo = load4(a_end - n) ^ load4(b_end - n);
            return lo ? n - 4 + static_cast<size_t>(std::countl_zero(lo)) / 8 : n;
        }
    }
    size_t i = 0;
    while (i < n && a_end[-1 - static_cast<ptrdiff_t>(i)] == b_end[-1 - static_cast<ptrdiff_t>(i)]) ++i;
    return i;
}

}  // namespace detail

// Number of leading positions at which a and b hold equal elements (at most
// n), compared as bytes: elements are equal exactly when all their bytes are.
template <Element T>
inline size_t common_prefix(const T* a, const T* b, size_t n) noexcept {
    return detail::prefix_bytes(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b),
                                n * sizeof(T)) /
           sizeof(T);
}

// Number of trailing positions with equal elements, counted from the ends of
// a[0..la) and b[0..lb) while both are non-empty.
template <Element T>
inline size_t common_suffix(const T* a, size_t la, const T* b, size_t lb) noexcept {
    const size_t n = la < lb ? la : lb;
    return detail::suffix_bytes(reinterpret_cast<const uint8_t*>(a + la), reinterpret_cast<const uint8_t*>(b + lb),
                                n * sizeof(T)) /
           sizeof(T);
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
