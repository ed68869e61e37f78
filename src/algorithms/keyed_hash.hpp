// Hashes of keys that callers choose (terms of a corpus, members of a filter's
// `in` list, sparse token ids, n-grams, the element values of a pattern's
// masks), keyed by a secret drawn once per process, so that nobody outside
// the process can choose keys that share a bucket and turn a table's inserts
// and lookups quadratic.
//
// Two functions of one 64-bit word share that secret:
//
// - keyed_hash / keyed_hash_u64: SipHash-1-3 under the process key, a
//   pseudo-random function. Collisions it lets a caller observe (through the
//   time a call takes) teach nothing about other keys. The tables of the
//   slower layers (terms, metadata, filters) hash with it alone.
// - keyed_mix: two multiply-xorshift rounds with a key folded in before
//   each multiplication, a few cycles where SipHash takes twenty-odd. The
//   kernels' tables hash with it on every element they read. It places
//   structured inputs (runs of integers, shifted values, products of the old
//   multiplier) as a random function would, but it is no pseudo-random
//   function: a caller who timed enough collisions might learn its key. Its
//   key is therefore derived from the process key through SipHash, so that
//   learning it reveals nothing of the other, and every table that hashes
//   with it watches its probe runs: a run longer than long_run(slots) (which
//   keys placed at random almost never make) makes the table fall back to
//   SipHash (SlotHash below). The worst a caller can do is make that table
//   pay SipHash's price.
//
// SORVANE_HASH_SEED, read once, fixes the process key for reproducing a run:
// a decimal integer from 0 to 2^64 - 1 (blanks around it allowed) is
// expanded into the key; anything else, or no variable, leaves the key
// random. Nothing a caller sees may depend on the key: tables hashed with it
// are only ever looked up, never walked to produce a result.
//
// The key is a constant, fixed before any call: a kernel that reads it stays
// a pure function of its inputs, safe on every thread.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace algorithms {

struct HashKey {
    uint64_t k0, k1;
};

namespace detail {
// Set when the library is loaded; read on every hash, so not behind a
// function-local static's guard. mix_key is derived from process_key.
extern const HashKey process_key;
extern const HashKey mix_key;
}  // namespace detail

// The process key: from SORVANE_HASH_SEED when it holds a valid seed, else
// from the system's random source. Fixed when the library is loaded.
inline const HashKey& hash_key() noexcept { return detail::process_key; }

// The seed a SORVANE_HASH_SEED text gives; nothing when it is not a decimal
// integer from 0 to 2^64 - 1 with optional blanks around it.
std::optional<uint64_t> parse_hash_seed(std::string_view text) noexcept;

// The key a seed expands to.
HashKey key_from_seed(uint64_t seed) noexcept;

// The key of keyed_mix that a process key gives.
HashKey derived_key(const HashKey& k) noexcept;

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

// SipHash-1-3 of one 64-bit word (its 8 little-endian bytes) under (k0, k1).
inline uint64_t siphash13_u64(uint64_t k0, uint64_t k1, uint64_t v) noexcept {
    using detail::sipround;
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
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

// SipHash-1-3 of a byte string under the process key.
inline uint64_t keyed_hash(const void* data, size_t n) noexcept {
    const HashKey& k = hash_key();
    return siphash<1, 3>(k.k0, k.k1, data, n);
}

inline uint64_t keyed_hash(std::string_view s) noexcept { return keyed_hash(s.data(), s.size()); }

// SipHash-1-3 of one 64-bit word under the process key.
inline uint64_t keyed_hash_u64(uint64_t v) noexcept {
    const HashKey& k = hash_key();
    return siphash13_u64(k.k0, k.k1, v);
}

// The cheap keyed hash of one word under (k0, k1). Its high bits are the
// mixed ones: a table of 2^b slots takes the top b bits.
inline uint64_t mix_u64(uint64_t k0, uint64_t k1, uint64_t v) noexcept {
    uint64_t h = (v ^ k0) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 32;  // the high input bits, which a product only carries upwards, reach the low half
    return (h ^ k1) * 0xD6E8FEB86659FD93ULL;
}

inline uint64_t keyed_mix(uint64_t v) noexcept {
    const HashKey& k = detail::mix_key;
    return mix_u64(k.k0, k.k1, v);
}

// The longest run of occupied slots that a table of `slots` slots (a power
// of two, at most half full) accepts from keyed_mix before it falls back to
// SipHash. Keys placed at random make a run of length L at a given slot with
// a probability that falls about as e^(-L/5) at half load, and the longest
// run of a table of 2^b slots is near 3.6 b; this bound is far enough above
// that for a fallback on random keys to stay below one table in ten
// thousand.
inline size_t long_run(size_t slots) noexcept {
    return 48 + 4 * static_cast<size_t>(std::bit_width(slots));
}

// The slot hash of a table of caller-chosen words: keyed_mix until the table
// meets a run longer than long_run(), SipHash after (the table then rebuilds
// itself under it). Either way the slot is the top bits.
class SlotHash {
public:
    uint64_t operator()(uint64_t v) const noexcept { return sip_ ? sip(v) : keyed_mix(v); }
    bool sip() const noexcept { return sip_; }
    void use_sip() noexcept { sip_ = true; }

private:
    // Out of line, so that the lookups that inline the mix stay small.
    [[gnu::noinline, gnu::cold]] static uint64_t sip(uint64_t v) noexcept { return keyed_hash_u64(v); }

    bool sip_ = false;
};

// The longest run of occupied slots in a circular table of `slots` slots,
// occupied(i) telling whether slot i holds a key. Runs through the end wrap
// to the start.
template <class Occupied>
size_t longest_run(size_t slots, Occupied&& occupied) noexcept {
    size_t first = 0;  // the run that starts at slot 0 (it may continue the last one)
    while (first < slots && occupied(first)) ++first;
    if (first == slots) return slots;
    size_t longest = first, run = 0;
    for (size_t i = first + 1; i < slots; ++i) {
        run = occupied(i) ? run + 1 : 0;
        longest = run > longest ? run : longest;
    }
    return run + first > longest ? run + first : longest;
}

}  // namespace algorithms
