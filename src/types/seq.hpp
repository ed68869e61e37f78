// Inputs converted for comparison. Every scorer and metric turns each of its
// two inputs into a `Seq` of one of three kinds, then brings two sequences of
// different kinds to one element width before a kernel runs; from then on
// elements are plain unsigned integers compared by value, so b"a", "a" and
// [97] are the same sequence.
//
// This header holds no Python: cores take a `Seq` as they take spans.
// Building one from a Python object is types/seq_py.hpp's business.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace types {

enum class Kind : uint8_t { Bytes, Chars, Hashes };

class Seq {
public:
    Kind kind() const noexcept { return kind_; }
    size_t size() const noexcept {
        switch (kind_) {
            case Kind::Bytes: return len_;
            case Kind::Chars: return chars_.size();
            default: return hashes_.size();
        }
    }
    bool empty() const noexcept { return size() == 0; }

    // The elements in the sequence's own width; only the one of its kind is
    // meaningful.
    std::span<const uint8_t> bytes() const noexcept { return {bytes_, len_}; }
    std::span<const uint32_t> chars() const noexcept { return chars_; }
    std::span<const uint64_t> hashes() const noexcept { return hashes_; }

    // UTF-8 text: bytes decoded with U+FFFD for invalid sequences, code
    // points re-encoded skipping non-scalar values, keys give "".
    std::string to_string_lossy() const;
    // Every element zero-extended to 64 bits.
    std::vector<uint64_t> to_u64() const;

    static Seq borrow_bytes(const uint8_t* data, size_t len) noexcept {
        Seq s;
        s.kind_ = Kind::Bytes;
        s.bytes_ = data;
        s.len_ = len;
        return s;
    }
    static Seq own_chars(std::vector<uint32_t> v) noexcept {
        Seq s;
        s.kind_ = Kind::Chars;
        s.chars_ = std::move(v);
        return s;
    }
    static Seq own_hashes(std::vector<uint64_t> v) noexcept {
        Seq s;
        s.kind_ = Kind::Hashes;
        s.hashes_ = std::move(v);
        return s;
    }

private:
    Kind kind_ = Kind::Bytes;
    const uint8_t* bytes_ = nullptr;  // borrowed: its owner outlives the Seq
    size_t len_ = 0;
    std::vector<uint32_t> chars_;
    std::vector<uint64_t> hashes_;
};

// True when every byte is below 0x80; eight bytes at a time, since this runs
// on every text input.
inline bool is_ascii(const char* p, size_t n) noexcept {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    return true;
}

namespace detail {
template <class To, class From>
std::vector<To> widen(std::span<const From> s) {
    return std::vector<To>(s.begin(), s.end());
}
template <class T>
std::span<const T> view(const Seq& s);
template <>
inline std::span<const uint8_t> view<uint8_t>(const Seq& s) { return s.bytes(); }
template <>
inline std::span<const uint32_t> view<uint32_t>(const Seq& s) { return s.chars(); }
template <>
inline std::span<const uint64_t> view<uint64_t>(const Seq& s) { return s.hashes(); }

template <class T>
std::span<const T> as_width(const Seq& s, std::vector<T>& storage) {
    switch (s.kind()) {
        case Kind::Bytes:
            if constexpr (std::is_same_v<T, uint8_t>) return s.bytes();
            else { storage = widen<T>(s.bytes()); return storage; }
        case Kind::Chars:
            if constexpr (std::is_same_v<T, uint32_t>) return s.chars();
            else if constexpr (std::is_same_v<T, uint64_t>) { storage = widen<T>(s.chars()); return storage; }
            else return {};  // never asked: the width is at least the widest kind
        default:
            if constexpr (std::is_same_v<T, uint64_t>) return s.hashes();
            else return {};
    }
}
}  // namespace detail

// Calls f(a, b) with the two sequences as spans of one element width: the
// wider of the two kinds, the narrower copied and zero-extended. Same-kind
// pairs are passed as they are, without a copy.
template <class F>
decltype(auto) visit_widened(const Seq& s1, const Seq& s2, F&& f) {
    const Kind k = s1.kind() > s2.kind() ? s1.kind() : s2.kind();
    switch (k) {
        case Kind::Bytes: return f(s1.bytes(), s2.bytes());
        case Kind::Chars: {
            std::vector<uint32_t> w1, w2;
            auto a = detail::as_width<uint32_t>(s1, w1);
            auto b = detail::as_width<uint32_t>(s2, w2);
            return f(a, b);
        }
        default: {
            std::vector<uint64_t> w1, w2;
            auto a = detail::as_width<uint64_t>(s1, w1);
            auto b = detail::as_width<uint64_t>(s2, w2);
            return f(a, b);
        }
    }
}

}  // namespace types
