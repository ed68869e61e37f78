// The little UTF-8 the scorers and Seq need: validation, encoding of a scalar
// value, lossy decoding of a byte string (one U+FFFD per maximal invalid
// subpart, as the interpreter's "replace" handler does) and decoding of valid
// text into scalar values.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "algorithms/common.hpp"

namespace types::utf8 {

inline bool is_ascii(const uint8_t* p, size_t n) noexcept {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (algorithms::detail::load8(p + i) & 0x8080808080808080ULL) return false;
    for (; i < n; ++i)
        if (p[i] & 0x80) return false;
    return true;
}

// Length of the well-formed sequence starting at p[i] (1 to 4), or the
// length of the maximal invalid subpart negated (-1 to -3).
inline int sequence_at(const uint8_t* p, size_t n, size_t i, uint32_t& cp) noexcept {
    const uint8_t b = p[i];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t need = 0;
    uint32_t c = 0, lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= n) break;
        const uint8_t cb = p[i + j];
        if (cb < lo || cb > hi) break;
        c = (c << 6) | (cb & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    if (j == need + 1) {
        cp = c;
        return static_cast<int>(j);
    }
    return -static_cast<int>(j);
}

inline bool is_valid(const uint8_t* p, size_t n) noexcept {
    if (is_ascii(p, n)) return true;
    uint32_t cp;
    for (size_t i = 0; i < n;) {
        const int k = sequence_at(p, n, i, cp);
        if (k < 0) return false;
        i += static_cast<size_t>(k);
    }
    return true;
}

// Appends the UTF-8 form of the scalar value c.
inline void put(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

inline std::string lossy(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    uint32_t cp;
    for (size_t i = 0; i < n;) {
        const int k = sequence_at(p, n, i, cp);
        if (k > 0) {
            put(out, cp);
            i += static_cast<size_t>(k);
        } else {
            put(out, 0xFFFD);
            i += static_cast<size_t>(-k);
        }
    }
    return out;
}

// Scalar values of valid UTF-8, appended to out (a vector-like of integers).
template <class Out>
void decode(const uint8_t* p, size_t n, Out& out) {
    uint32_t cp;
    for (size_t i = 0; i < n;) {
        const int k = sequence_at(p, n, i, cp);
        if (k > 0) {
            out.push_back(cp);
            i += static_cast<size_t>(k);
        } else {
            out.push_back(0xFFFD);
            i += static_cast<size_t>(-k);
        }
    }
}

}  // namespace types::utf8
