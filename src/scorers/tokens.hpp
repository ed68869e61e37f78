// Whitespace tokens of the ratio scorers.
//
// A token is a maximal run of characters without the Unicode White_Space
// property; case and punctuation stay. Tokens are ordered by their elements
// as unsigned values, which for UTF-8 text is byte order (and code point
// order: UTF-8 preserves it); a token sorts before any longer token it is a
// prefix of.
//
// Everything here is a template over the element type of the text: uint8_t
// for UTF-8 text, uint64_t for text decoded into scalar values or for a
// sequence of items (which the scorers take as one single token). Tokens are
// views into the caller's storage. Short inputs need no heap: token lists
// and joined texts live in small inline buffers that spill to the heap only
// when they outgrow them.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "algorithms/common.hpp"

namespace fuzz::tokens {

// A vector of trivially copyable values with room for N of them inline.
template <class T, size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallVec() noexcept = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;

    void push_back(const T& v) {
        if (size_ == cap_) grow(cap_ * 2);
        new (data_ + size_) T(v);
        ++size_;
    }
    void append(const T* p, size_t n) {
        if (size_ + n > cap_) grow(std::max(cap_ * 2, size_ + n));
        if (n) std::memcpy(data_ + size_, p, n * sizeof(T));
        size_ += n;
    }
    void clear() noexcept { size_ = 0; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    std::span<const T> span() const noexcept { return {data_, size_}; }

private:
    void grow(size_t cap) {
        auto p = std::make_unique<T[]>(cap);
        if (size_) std::memcpy(p.get(), data_, size_ * sizeof(T));
        heap_ = std::move(p);
        data_ = heap_.get();
        cap_ = cap;
    }
    // Raw room, left uninitialised: clearing it would cost more than the
    // short inputs it serves.
    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* data_ = reinterpret_cast<T*>(inline_);
    size_t size_ = 0;
    size_t cap_ = N;
    std::unique_ptr<T[]> heap_;
};

template <class T>
using Tok = std::span<const T>;
template <class T>
using TokList = SmallVec<Tok<T>, 16>;
template <class T>
using Text = SmallVec<T, 128>;

// The White_Space code points.
inline bool is_space_cp(uint64_t c) noexcept {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Bytes of the white-space character starting at p[i] of valid UTF-8, or 0.
inline size_t space_len_utf8(const uint8_t* p, size_t n, size_t i) noexcept {
    const uint8_t b = p[i];
    if (b < 0x80) return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    if (b == 0xC2) return (i + 1 < n && (p[i + 1] == 0x85 || p[i + 1] == 0xA0)) ? 2 : 0;
    if (i + 2 >= n) return 0;
    const uint8_t b1 = p[i + 1], b2 = p[i + 2];
    if (b == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    if (b == 0xE2) {
        if (b1 == 0x80) return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80 ? 3 : 0;
        if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
        return 0;
    }
    if (b == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    return 0;
}

// Byte classes for the split: 1 for an ASCII white-space byte, 2 for the
// lead byte of a possible multi-byte white-space character, 0 otherwise.
inline constexpr auto kSpaceClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0x09; c <= 0x0D; ++c) t[static_cast<size_t>(c)] = 1;
    t[0x20] = 1;
    t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = 2;
    return t;
}();

// Appends the tokens of text, in text order.
template <class T, size_t N>
void split(std::span<const T> text, SmallVec<Tok<T>, N>& out) {
    const T* p = text.data();
    const size_t n = text.size();
    size_t start = 0, i = 0;
    while (i < n) {
        size_t w;
        if constexpr (sizeof(T) == 1) {
            const uint8_t k = kSpaceClass[p[i]];
            w = k == 0 ? 0 : k == 1 ? 1 : space_len_utf8(p, n, i);
        } else {
            w = is_space_cp(p[i]) ? 1 : 0;
        }
        if (w == 0) {
            ++i;
            continue;
        }
        if (i > start) out.push_back(Tok<T>(p + start, i - start));
        i += w;
        start = i;
    }
    if (n > start) out.push_back(Tok<T>(p + start, n - start));
}

template <class T>
int compare(Tok<T> a, Tok<T> b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    if constexpr (sizeof(T) == 1) {
        const int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
        if (r != 0) return r;
    } else {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <class T>
bool equal(Tok<T> a, Tok<T> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

namespace detail {

// The first eight bytes of a token as a big-endian number, zero-padded:
// two tokens whose numbers differ are in the order of their numbers (a
// padding zero sorts where the shorter token sorts), so most comparisons of
// a sort are one integer comparison.
inline uint64_t order_key(Tok<uint8_t> t) noexcept {
    if (t.size() >= 8) return __builtin_bswap64(algorithms::detail::load8(t.data()));
    uint64_t k = 0;
    for (size_t i = 0; i < t.size(); ++i) k |= static_cast<uint64_t>(t[i]) << (56 - 8 * i);
    return k;
}

struct Keyed {
    uint64_t key;
    Tok<uint8_t> tok;
};

}  // namespace detail

template <class T, size_t N>
void sort(SmallVec<Tok<T>, N>& toks) {
    if (toks.size() < 2) return;
    if constexpr (sizeof(T) == 1) {
        SmallVec<detail::Keyed, N> keyed;
        for (Tok<T> t : toks) keyed.push_back({detail::order_key(t), t});
        std::sort(keyed.begin(), keyed.end(), [](const detail::Keyed& a, const detail::Keyed& b) {
            if (a.key != b.key) return a.key < b.key;
            return compare(a.tok, b.tok) < 0;
        });
        for (size_t i = 0; i < keyed.size(); ++i) toks[i] = keyed[i].tok;
    } else {
        std::sort(toks.begin(), toks.end(), [](Tok<T> a, Tok<T> b) { return compare(a, b) < 0; });
    }
}

// Sorted tokens without the repeats, appended to out.
template <class T, size_t N, size_t M>
void unique_of_sorted(const SmallVec<Tok<T>, N>& sorted, SmallVec<Tok<T>, M>& out) {
    for (size_t i = 0; i < sorted.size(); ++i)
        if (i == 0 || !equal(sorted[i], sorted[i - 1])) out.push_back(sorted[i]);
}

// Tokens joined with single spaces, appended to out.
template <class T, class TokRange, size_t N>
void join(const TokRange& toks, SmallVec<T, N>& out) {
    bool first = true;
    for (const auto& t : toks) {
        if (!first) out.push_back(T(0x20));
        first = false;
        out.append(t.data(), t.size());
    }
}

// The merge walk of two sorted unique token lists into the tokens of both,
// those only in a and those only in b.
template <class T>
struct SetParts {
    TokList<T> both, only_a, only_b;
};

template <class T>
void set_parts(std::span<const Tok<T>> a, std::span<const Tok<T>> b, SetParts<T>& out) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const int c = compare(a[i], b[j]);
        if (c == 0) {
            out.both.push_back(a[i]);
            ++i;
            ++j;
        } else if (c < 0) {
            out.only_a.push_back(a[i++]);
        } else {
            out.only_b.push_back(b[j++]);
        }
    }
    for (; i < a.size(); ++i) out.only_a.push_back(a[i]);
    for (; j < b.size(); ++j) out.only_b.push_back(b[j]);
}

// s, then one space and the joined d when both are non-empty.
template <class T, size_t N>
void set_string(std::span<const T> s, const TokList<T>& d, SmallVec<T, N>& out) {
    out.append(s.data(), s.size());
    if (!d.empty() && !s.empty()) out.push_back(T(0x20));
    join(d, out);
}

}  // namespace fuzz::tokens
