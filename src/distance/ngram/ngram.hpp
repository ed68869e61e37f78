// N-gram overlap of two sequences, counted as multisets: a repeated n-gram
// counts as often as it occurs. I, the size of the multiset intersection,
// is the sum over the distinct n-grams of the smaller of their two counts;
// with t1 and t2 the numbers of windows,
//   jaccard       = I / (t1 + t2 - I)
//   sorensen_dice = 2 I / (t1 + t2).
//
// No window is copied. The windows of the shorter input are counted; every
// window of the longer input then takes one occurrence from the counts if
// one is left. An occurrence taken is one of the min(c1, c2) pairs of the
// intersection, so the sum comes out without a second table or a walk over
// distinct keys. Four ways to count, the first that applies:
//
// - Few windows (pairs of words): every counted window is compared with
//   every probing one, no table at all.
// - Small alphabets (every element below 256, as in bytes and most texts):
//   the elements of the counted input are numbered 1..d in a 256-entry
//   table (0 for an element it lacks), and a window is the number its n
//   digits make in base d + 1, which indexes a plain array of counts when
//   (d + 1)^n stays small. Nothing is hashed and no step branches on the
//   data: two n-grams of English text cost a few cycles a window.
// - Packed windows: a window whose elements fit in 64 or 128 bits together
//   (n elements of the bit width of the largest element of either input:
//   up to 16 bytes, 11 Cyrillic letters, 8 CJK characters, two hashed
//   items) is its own key in an open-addressing table.
// - Longer windows: a rolling hash of the window is the key, confirmed by
//   comparing the elements.
//
// The windows are the caller's, so neither the slot of a key nor the rolling
// hash may be predictable from outside: the table places keys by the keyed
// mix and gives up on it when a walk passes the long-run bound, counting
// again under SipHash (algorithms/keyed_hash.hpp); the rolling hash is a
// polynomial modulo 2^61 - 1 at a base drawn from the process key (modulo
// 2^64 any base has colliding windows, such as the Thue-Morse strings).
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/keyed_hash.hpp"
#include "distance/same_kind.hpp"
#include "types/seq.hpp"

namespace distance::ngram {

namespace detail {

// The two ways a table places keys: the keyed mix, and SipHash once the mix
// met a run past the long-run bound. Each is a value the counting loop holds
// in registers. A key of two words is mixed as mix(lo ^ mix(hi)): mix is a
// bijection under its key, so two keys collide only when the mixes of their
// different high words differ as their low words do, which no caller can
// arrange without the key.
using Wide = unsigned __int128;
struct MixHash {
    algorithms::HashKey key = algorithms::detail::mix_key;
    static constexpr bool sip = false;
    uint64_t operator()(uint64_t v) const noexcept { return algorithms::mix_u64(key.k0, key.k1, v); }
    uint64_t operator()(Wide v) const noexcept {
        return (*this)(static_cast<uint64_t>(v) ^ (*this)(static_cast<uint64_t>(v >> 64)));
    }
};
struct SipHash {
    algorithms::HashKey key = algorithms::hash_key();
    static constexpr bool sip = true;
    uint64_t operator()(uint64_t v) const noexcept { return algorithms::siphash13_u64(key.k0, key.k1, v); }
    uint64_t operator()(Wide v) const noexcept {
        const uint64_t words[2] = {static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64)};
        return algorithms::siphash<1, 3>(key.k0, key.k1, words, sizeof words);
    }
};

// Open addressing with linear probing, at most half full, placed by the top
// bits of the hash. A slot holds a key, the window's start in the counted
// input (hashed windows only, to confirm a key) and the window's count + 1
// (0: an empty slot; a count taken down to zero keeps its slot, so probe
// chains stay intact). The counts and keys are cleared; a start is read
// only beside a count that is not 0.
template <class Key, class Hash, bool kStarts>
class Table {
public:
    // find's answer when the walk passed the long-run bound (the counting
    // then starts again under SipHash).
    static constexpr size_t kLong = SIZE_MAX;

    explicit Table(size_t entries) {
        size_t cap = 16;
        unsigned bits = 4;
        while (cap < entries * 2) cap <<= 1, ++bits;
        mask_ = cap - 1;
        shift_ = 64 - bits;
        limit_ = Hash::sip ? SIZE_MAX : algorithms::long_run(cap);
        if (cap <= kInline) {
            keys_ = inline_keys_;
            count1_ = inline_count1_;
            starts_ = inline_starts_;
        } else {
            heap_keys_.reset(new Key[cap]);
            heap_count1_.reset(new uint64_t[cap]);
            if constexpr (kStarts) heap_starts_.reset(new size_t[cap]);
            keys_ = heap_keys_.get();
            count1_ = heap_count1_.get();
            starts_ = heap_starts_.get();
        }
        std::memset(count1_, 0, cap * sizeof(uint64_t));
        std::memset(static_cast<void*>(keys_), 0, cap * sizeof(Key));
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Where the walk for `key` starts.
    size_t home(Key key, const Hash& hash) const noexcept { return static_cast<size_t>(hash(key) >> shift_); }

    // The slot of `key` (with equal(slot) confirming a candidate), or the
    // empty slot where it belongs; kLong past the long-run bound.
    template <class Eq>
    size_t find(Key key, size_t home, Eq&& equal) const noexcept {
        size_t i = home, walked = 0;
        for (;;) {
            // Keys are cleared with the counts, so both tests run together:
            // one branch, taken only on a collision, where a branch on the
            // count would be mispredicted on every other window.
            while ((count1_[i] != 0) & (keys_[i] != key)) {
                i = (i + 1) & mask_;
                if (++walked > limit_) return kLong;
            }
            if (count1_[i] == 0 || equal(i)) return i;
            i = (i + 1) & mask_;  // a hashed window with an equal hash
            if (++walked > limit_) return kLong;
        }
    }
    Key& key(size_t i) noexcept { return keys_[i]; }
    uint64_t& count1(size_t i) noexcept { return count1_[i]; }
    // A probing window found at slot s (or kLong) takes one of the counted
    // ones left there, if any; false for kLong.
    bool take(size_t s, uint64_t& taken) noexcept {
        if (s == kLong) return false;
        const uint64_t t = count1_[s] > 1;
        count1_[s] -= t;
        taken += t;
        return true;
    }
    size_t start(size_t i) const noexcept { return starts_[i]; }
    void set_start(size_t i, size_t start) noexcept {
        if constexpr (kStarts) starts_[i] = start;
    }

private:
    static constexpr size_t kInline = 64;
    Key inline_keys_[kInline];
    uint64_t inline_count1_[kInline];
    size_t inline_starts_[kStarts ? kInline : 1];
    std::unique_ptr<Key[]> heap_keys_;
    std::unique_ptr<uint64_t[]> heap_count1_;
    std::unique_ptr<size_t[]> heap_starts_;
    Key* keys_;
    uint64_t* count1_;
    size_t* starts_;
    size_t mask_;
    unsigned shift_;
    size_t limit_;
};

// A packer of windows into keys: the keys of windows [from, to) of s go to
// out[0 .. to - from), a window being its n elements of `bits` bits each,
// first element highest (n * bits fits in Key). Blocks are asked for in
// order from window 0; the packer carries the last key from one to the
// next.
template <class Key, algorithms::Element T>
class Packer {
public:
    Packer(std::span<const T> s, size_t n, unsigned bits) noexcept
        : s_(s), n_(n), bits_(bits), keep_(n * bits >= kKeyBits ? ~Key{0} : (Key{1} << (n * bits)) - 1) {
        for (size_t k = 0; k + 1 < n; ++k) key_ = (key_ << bits) | static_cast<Key>(s[k]);
    }
    void operator()(size_t from, size_t to, Key* out) noexcept {
        Key key = key_;  // a local: the stores to out could alias the member
        const T* s = s_.data() + (n_ - 1);
        for (size_t i = from; i < to; ++i) {
            const Key x = static_cast<Key>(s[i]);
            key = bits_ == kKeyBits ? x : ((key << bits_) | x) & keep_;  // as wide as the key: n is 1
            out[i - from] = key;
        }
        key_ = key;
    }

private:
    static constexpr unsigned kKeyBits = 8 * sizeof(Key);
    std::span<const T> s_;
    size_t n_;
    unsigned bits_;
    Key keep_;
    Key key_ = 0;
};

// The largest count array the small-alphabet road fills: 16 KiB, and no
// more than a few words per window (clearing it must not cost more than
// hashing would).
inline constexpr size_t kDirectCounts = 4096;

// Small alphabets (every element of both inputs below 256). Nothing when
// (d + 1)^n is too large for a plain array.
template <algorithms::Element T>
std::optional<uint64_t> take_direct(std::span<const T> counted, std::span<const T> probing, size_t n) {
    const size_t tc = counted.size() - n + 1, tp = probing.size() - n + 1;
    if (tc > UINT32_MAX) return std::nullopt;
    const uint64_t most = std::min<uint64_t>(kDirectCounts, 8 * (tc + tp) + 256);
    // The largest base whose n-th power stays within `most`: numbering
    // stops as soon as the alphabet outgrows it.
    auto power_within = [&](uint64_t b) {
        uint64_t size = 1;
        for (size_t k = 0; k < n; ++k)
            if ((size *= b) > most) return false;
        return true;
    };
    uint64_t most_base = std::min<uint64_t>(257, static_cast<uint64_t>(std::pow(static_cast<double>(most), 1.0 / static_cast<double>(n))));
    while (most_base > 1 && !power_within(most_base)) --most_base;
    while (most_base < 257 && power_within(most_base + 1)) ++most_base;
    uint16_t id[256] = {};
    uint64_t d = 0;
    for (T x : counted) {
        uint16_t& v = id[static_cast<uint8_t>(x)];
        if (v == 0) {
            v = static_cast<uint16_t>(++d);
            if (d + 1 > most_base) return std::nullopt;
        }
    }
    const uint64_t base = d + 1;
    uint64_t size = 1;  // base^n
    for (size_t k = 0; k < n; ++k) size *= base;
    uint32_t counts[kDirectCounts];
    std::memset(counts, 0, size * sizeof(uint32_t));
    const uint64_t top = size / base;  // the weight of a window's first element
    // The index of each window: its digits, first element highest, slid
    // along by dropping the first digit and appending the next.
    auto windows = [&](std::span<const T> s, auto&& visit) {
        uint64_t idx = 0;
        for (size_t k = 0; k < n; ++k) idx = idx * base + id[static_cast<uint8_t>(s[k])];
        visit(idx);
        for (size_t i = n; i < s.size(); ++i) {
            idx = (idx - id[static_cast<uint8_t>(s[i - n])] * top) * base + id[static_cast<uint8_t>(s[i])];
            visit(idx);
        }
    };
    windows(counted, [&](uint64_t idx) { ++counts[idx]; });
    // A window with an element the counted input lacks has a digit 0 and a
    // count of 0: it takes nothing.
    uint64_t taken = 0;
    windows(probing, [&](uint64_t idx) {
        const uint32_t c = counts[idx];
        const uint32_t take = c != 0;
        counts[idx] = c - take;
        taken += take;
    });
    return taken;
}

// Calls visit(i, key, home) for the keys of windows 0, 1, ... that
// keys(from, to, out) writes a block at a time, until visit returns false;
// returns whether every window was visited. The keys and homes of a block
// come first, in loops without a branch on the table: after a mispredicted
// probe the next lookup's address is then at hand instead of a dozen cycles
// of hashing away.
template <class Key, class Tab, class Hash, class Keys, class Visit>
bool in_blocks(size_t windows, const Tab& table, const Hash& hash, Keys&& keys, Visit&& visit) {
    constexpr size_t kBlock = 128;
    Key key[kBlock];
    size_t home[kBlock];
    for (size_t from = 0; from < windows; from += kBlock) {
        const size_t to = std::min(windows, from + kBlock);
        keys(from, to, key);
        for (size_t i = 0; i < to - from; ++i) home[i] = table.home(key[i], hash);
        for (size_t i = from; i < to; ++i)
            if (!visit(i, key[i - from], home[i - from])) return false;
    }
    return true;
}

// Packed windows (keys of one or two words) in a table. Nothing when a walk
// passed the long-run bound.
template <class Key, class Hash, algorithms::Element T>
std::optional<uint64_t> take_packed(std::span<const T> counted, std::span<const T> probing, size_t n, unsigned bits) {
    using Tab = Table<Key, Hash, false>;
    const Hash hash;
    Tab table(counted.size() - n + 1);
    auto same = [](size_t) { return true; };
    const bool counted_all = in_blocks<Key>(counted.size() - n + 1, table, hash, Packer<Key, T>(counted, n, bits), [&](size_t, Key key, size_t home) {
        const size_t s = table.find(key, home, same);
        if (s == Tab::kLong) return false;
        uint64_t& c = table.count1(s);
        table.key(s) = key;   // the slot is empty or holds key
        c += 1 + (c == 0);    // a new key starts at count 1, stored as 2
        return true;
    });
    if (!counted_all) return std::nullopt;
    uint64_t taken = 0;
    const bool probed_all = in_blocks<Key>(probing.size() - n + 1, table, hash, Packer<Key, T>(probing, n, bits), [&](size_t, Key key, size_t home) {
        return table.take(table.find(key, home, same), taken);
    });
    if (!probed_all) return std::nullopt;
    return taken;
}

// Longer windows, by a rolling polynomial hash modulo P = 2^61 - 1 with a
// secret base B: h = sum d[k] * B^(n-1-k) over the window's digits, one per
// element. An element below 2^60 is its own digit; when either input holds
// a larger one (hashed items), every element's digit is the top 60 bits of
// its keyed hash instead, so that elements equal modulo P (or sharing a
// digit at all) are not something a caller can arrange. Sliding,
// h' = h * B + (d_new - d_old * B^n): only the product h * B lies on the
// chain from one window to the next; the rest is computed beside it. Equal
// hashes are confirmed by comparing the windows, so a shared digit or hash
// costs time, never a wrong count. Nothing when a walk passed the long-run
// bound.
template <class Hash, algorithms::Element T>
std::optional<uint64_t> take_hashed(std::span<const T> counted, std::span<const T> probing, size_t n, unsigned bits) {
    constexpr uint64_t P = (uint64_t{1} << 61) - 1;
    // a * b reduced to at most P + 4 (not canonical), for a < 2^63 and
    // b < 2^61: the product is below 2^124, one fold leaves it below
    // 5 * 2^61 and a second below P + 5.
    auto mulfold = [](uint64_t a, uint64_t b) -> uint64_t {
        const __uint128_t m = static_cast<__uint128_t>(a) * b;
        const uint64_t r = (static_cast<uint64_t>(m) & P) + static_cast<uint64_t>(m >> 61);
        return (r & P) + (r >> 61);
    };
    // The residue in [0, P) of x < 2^63: equal windows must give equal keys.
    auto canon = [](uint64_t x) -> uint64_t {
        const uint64_t r = (x & P) + (x >> 61);
        return r >= P ? r - P : r;
    };
    // A base no caller can compute: SipHash of a constant under the process
    // key, which keeps the key itself out of reach of anyone who learns B.
    const uint64_t B = algorithms::keyed_hash_u64(0x6e6772616d2d6261ULL) % (P - 2) + 2;
    const Hash hash;
    const bool wide = bits > 60;
    // The digit of one element, below 2^60 (so below P).
    auto digit = [&](T x) -> uint64_t {
        const auto v = static_cast<uint64_t>(x);
        if constexpr (sizeof(T) > 4) {
            if (wide) return hash(v) >> 4;
        }
        return v;
    };
    uint64_t drop = 1;  // B^n: the weight of the element leaving a window, after the step
    for (size_t k = 0; k < n; ++k) drop = canon(mulfold(drop, B));
    const T* c = counted.data();
    const T* p = probing.data();
    // The hashes of windows [from, to) of s; `h` carries the hash from one
    // block to the next and stays below 2^63: after a step it is at most
    // (P + 4) + (3P - 1) = 4P + 3.
    auto roller = [&](const T* s) {
        return [&, s, h = uint64_t{0}](size_t from, size_t to, uint64_t* out) mutable {
            size_t i = from;
            if (from == 0) {
                for (size_t k = 0; k < n; ++k) h = mulfold(h, B) + digit(s[k]);
                out[0] = canon(h);
                ++i;
            }
            for (; i < to; ++i) {
                h = mulfold(h, B) + (digit(s[i + n - 1]) + 2 * P - mulfold(digit(s[i - 1]), drop));
                out[i - from] = canon(h);
            }
        };
    };
    // Whether the windows at a and b hold the same elements.
    auto same = [n](const T* a, const T* b) {
        if (n * sizeof(T) > 32) return std::memcmp(a, b, n * sizeof(T)) == 0;
        for (size_t k = 0; k < n; ++k)
            if (a[k] != b[k]) return false;
        return true;
    };
    using Tab = Table<uint64_t, Hash, true>;
    Tab table(counted.size() - n + 1);
    const bool counted_all = in_blocks<uint64_t>(counted.size() - n + 1, table, hash, roller(c), [&](size_t i, uint64_t h, size_t home) {
        const size_t s = table.find(h, home, [&](size_t e) { return same(c + table.start(e), c + i); });
        if (s == Tab::kLong) return false;
        uint64_t& k = table.count1(s);
        if (k == 0) {
            table.key(s) = h;
            table.set_start(s, i);
        }
        k += 1 + (k == 0);  // a new window starts at count 1, stored as 2
        return true;
    });
    if (!counted_all) return std::nullopt;
    uint64_t taken = 0;
    const bool probed_all = in_blocks<uint64_t>(probing.size() - n + 1, table, hash, roller(p), [&](size_t i, uint64_t h, size_t home) {
        return table.take(table.find(h, home, [&](size_t e) { return same(c + table.start(e), p + i); }), taken);
    });
    if (!probed_all) return std::nullopt;
    return taken;
}

template <algorithms::Element T>
uint64_t count_and_take(std::span<const T> counted, std::span<const T> probing, size_t n) {
    const size_t tc = counted.size() - n + 1, tp = probing.size() - n + 1;
    // The bit width of the largest element of either input: an OR has the
    // same width as the maximum and costs no comparison.
    unsigned bits = 8 * sizeof(T);
    if constexpr (sizeof(T) > 1) {
        uint64_t all = 0;
        for (T x : counted) all |= x;
        for (T x : probing) all |= x;
        bits = std::max(1u, static_cast<unsigned>(std::bit_width(all)));
    }
    const bool packed = n * bits <= 64;
    if (packed && tc <= 64 && tc * tp <= 1024) {
        // Few windows (pairs of words): match them directly, each counted
        // window taken at most once; no table to clear or hash.
        uint64_t keys[64], probe[64];
        Packer<uint64_t, T>(counted, n, bits)(0, tc, keys);
        Packer<uint64_t, T> next(probing, n, bits);
        const uint64_t all = tc == 64 ? ~uint64_t{0} : (uint64_t{1} << tc) - 1;
        uint64_t free = all, taken = 0;
        for (size_t from = 0; from < tp && free != 0; from += 64) {
            const size_t to = std::min(tp, from + 64);
            next(from, to, probe);
            for (size_t i = 0; i < to - from && free != 0; ++i) {
                uint64_t hits = 0;
                for (size_t j = 0; j < tc; ++j) hits |= uint64_t{keys[j] == probe[i]} << j;
                hits &= free;
                if (hits != 0) {
                    free &= ~(hits & (~hits + 1));  // take the first free match
                    ++taken;
                }
            }
        }
        return taken;
    }
    if (bits <= 8) {
        if (const auto taken = take_direct(counted, probing, n)) return *taken;
    }
    if (packed) {
        if (const auto taken = take_packed<uint64_t, MixHash>(counted, probing, n, bits)) return *taken;
        return *take_packed<uint64_t, SipHash>(counted, probing, n, bits);
    }
    if (n * bits <= 128) {
        if (const auto taken = take_packed<Wide, MixHash>(counted, probing, n, bits)) return *taken;
        return *take_packed<Wide, SipHash>(counted, probing, n, bits);
    }
    if (const auto taken = take_hashed<MixHash>(counted, probing, n, bits)) return *taken;
    return *take_hashed<SipHash>(counted, probing, n, bits);
}

}  // namespace detail

// The size I of the multiset intersection of the n-grams of a and b; 0 when
// n is 0 or either input is shorter than n.
template <algorithms::Element T>
uint64_t ngram_intersection(std::span<const T> a, std::span<const T> b, uint64_t n) {
    if (n == 0 || a.size() < n || b.size() < n) return 0;
    // Count the input with fewer windows; probe with the other.
    if (a.size() > b.size()) std::swap(a, b);
    return detail::count_and_take(a, b, static_cast<size_t>(n));
}

enum class Measure { sorensen_dice, jaccard };

// The score of two inputs of lengths l1 and l2 and n-gram length n, after
// the cutoff rule (a score below the cutoff gives 0.0; NaN rejects nothing).
template <Measure M, algorithms::Element T>
double ngram_score(std::span<const T> a, std::span<const T> b, uint64_t n, std::optional<double> cutoff) {
    double v;
    if (a.empty() && b.empty()) {
        v = 1.0;
    } else if (a.size() < n || b.size() < n) {
        v = 0.0;
    } else {
        const uint64_t i = ngram_intersection(a, b, n);
        if (n == 0) {
            v = 0.0;
        } else {
            const uint64_t t = (a.size() - n + 1) + (b.size() - n + 1);
            if constexpr (M == Measure::sorensen_dice) v = static_cast<double>(2 * i) / static_cast<double>(t);
            else v = static_cast<double>(i) / static_cast<double>(t - i);
        }
    }
    return cutoff && v < *cutoff ? 0.0 : v;
}

// The same for two converted inputs, or nothing when they are of different
// kinds (tested before anything else, so two empty inputs of different
// kinds are refused too).
template <Measure M>
std::optional<double> ngram_score(const types::Seq& a, const types::Seq& b, uint64_t n, std::optional<double> cutoff) {
    if (a.kind() != b.kind()) return std::nullopt;
    return visit_same_kind(a, b, [&](auto x, auto y) { return ngram_score<M>(x, y, n, cutoff); });
}

}  // namespace distance::ngram
