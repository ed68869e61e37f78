// Hashes of keys that callers choose (terms of a corpus, members of a filter's
// `in` list, sparse token ids, items of a sequence): SipHash-1-3 under a key
// drawn once per process, so that nobody outside the process can choose keys
// that share a bucket and turn a table's inserts and lookups quadratic.
//
// SORVANE_HASH_SEED, read once, fixes the key for reproducing a run: a
// decimal integer from 0 to 2^64 - 1 (blanks around it allowed) is expanded
// into the key; anything else, or no variable, leaves the key random. Nothing
// a caller sees may depend on the key: tables hashed with it are only ever
// looked up, never walked to produce a result.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace utils {

struct HashKey {
    uint64_t k0, k1;
};

namespace detail {
// Set when the library is loaded; read on every hash, so not behind a
// function-local static's guard.
extern const HashKey process_key;
}  // namespace detail

// The process key: from SORVANE_HASH_SEED when it holds a valid seed, else
// from the system's random source. Fixed when the library is loaded.
inline const HashKey& hash_key() noexcept { return detail::process_key; }

// The seed a SORVANE_HASH_SEED text gives; nothing when it is not a decimal
// integer from 0 to 2^64 - 1 with optional blanks around it.
std::optional<uint64_t> parse_hash_seed(std::string_view text) noexcept;

// The key a seed expands to.
HashKey key_from_seed(uint64_t seed) noexcept;

namespace detail {

inline void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

inline uint64_t load_le64(const unsigned char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The end of a SipHash: the last block b (the length in its top byte, the
// bytes past the last whole word below), then the finalisation.
inline uint64_t sip_finish(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t b, int c_rounds,
                           int d_rounds) noexcept {
    v3 ^= b;
    for (int r = 0; r < c_rounds; ++r) sipround(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace detail

// SipHash with C compression and D finalisation rounds of n bytes under
// (k0, k1), read a word at a time.
template <int C, int D>
inline uint64_t siphash(uint64_t k0, uint64_t k1, const void* data, size_t n) noexcept {
    using detail::sipround;
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    const auto* p = static_cast<const unsigned char*>(data);
    const size_t whole = n & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = detail::load_le64(p + i);
        v3 ^= m;
        for (int r = 0; r < C; ++r) sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(n) << 56;
    for (size_t i = whole; i < n; ++i) b |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
    return detail::sip_finish(v0, v1, v2, v3, b, C, D);
}

// SipHash-1-3 of a byte string under the process key.
inline uint64_t keyed_hash(const void* data, size_t n) noexcept {
    const HashKey& k = hash_key();
    return siphash<1, 3>(k.k0, k.k1, data, n);
}

inline uint64_t keyed_hash(std::string_view s) noexcept { return keyed_hash(s.data(), s.size()); }

// SipHash-1-3 of one 64-bit word (its 8 little-endian bytes) under the
// process key.
inline uint64_t keyed_hash_u64(uint64_t v) noexcept {
    using detail::sipround;
    const HashKey& k = hash_key();
    uint64_t v0 = k.k0 ^ 0x736f6d6570736575ULL, v1 = k.k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k.k0 ^ 0x6c7967656e657261ULL, v3 = k.k1 ^ 0x7465646279746573ULL;
    v3 ^= v;
    sipround(v0, v1, v2, v3);
    v0 ^= v;
    const uint64_t b = uint64_t{8} << 56;
    v3 ^= b;
    sipround(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    sipround(v0, v1, v2, v3);
    sipround(v0, v1, v2, v3);
    sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Hash functors for the standard containers. The string one is transparent,
// so that a std::string table can be searched with a string_view.
struct KeyedStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return static_cast<size_t>(keyed_hash(s)); }
};

struct KeyedIntHash {
    size_t operator()(uint64_t v) const noexcept { return static_cast<size_t>(keyed_hash_u64(v)); }
};

}  // namespace utils
