#include "algorithms/keyed_hash.hpp"

#include <cstdlib>
#include <chrono>
#include <random>

namespace algorithms {
namespace {

uint64_t splitmix64(uint64_t& state) noexcept {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

HashKey random_key() noexcept {
    try {
        std::random_device rd;
        HashKey k{0, 0};
        for (int i = 0; i < 2; ++i) {
            k.k0 = (k.k0 << 32) | rd();
            k.k1 = (k.k1 << 32) | rd();
        }
        return k;
    } catch (...) {
        // No random source: a key that at least differs between processes
        // and runs.
        uint64_t state = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&state)) ^
                         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return HashKey{splitmix64(state), splitmix64(state)};
    }
}

HashKey initial_key() noexcept {
    if (const char* env = std::getenv("SORVANE_HASH_SEED")) {
        if (const auto seed = parse_hash_seed(env)) return key_from_seed(*seed);
    }
    return random_key();
}

}  // namespace

std::optional<uint64_t> parse_hash_seed(std::string_view text) noexcept {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

HashKey key_from_seed(uint64_t seed) noexcept {
    uint64_t state = seed;
    const uint64_t k0 = splitmix64(state);
    return HashKey{k0, splitmix64(state)};
}

HashKey derived_key(const HashKey& k) noexcept {
    // SipHash of two fixed words: a one-way step, so that the derived key,
    // which weaker functions use, tells nothing of the process key.
    return HashKey{siphash13_u64(k.k0, k.k1, 0x6d69782d6b657930ULL), siphash13_u64(k.k0, k.k1, 0x6d69782d6b657931ULL)};
}

namespace detail {
// One translation unit: the derived key is made after the process key.
const HashKey process_key = initial_key();
const HashKey mix_key = derived_key(process_key);
}  // namespace detail

}  // namespace algorithms
