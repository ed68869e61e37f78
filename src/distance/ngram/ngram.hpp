// N-gram overlap of two sequences, counted as multisets: a repeated n-gram
// counts as often as it occurs. I, the size of the multiset intersection,
// is the sum over the distinct n-grams of the smaller of their two counts;
// with t1 and t2 the numbers of windows,
//   jaccard       = I / (t1 + t2 - I)
//   sorensen_dice = 2 I / (t1 + t2).
//
// No window is copied. The windows of the shorter input are counted in a
// flat open-addressing table whose keys only point into that input; every
// window of the longer input then takes one occurrence from the table if
// one is left. An occurrence taken is one of the min(c1, c2) pairs of the
// intersection, so the sum comes out without a second table or a walk over
// distinct keys. A key that fits in 64 bits (up to eight bytes, two code
// points or one hashed item) is the window packed into one word; a longer
// one is found by a rolling hash of the window and confirmed by comparing
// the elements.
//
// The windows are the caller's, so neither the slot of a key nor the rolling
// hash may be predictable from outside: a table larger than the inline one
// places keys by SipHash under the process key, and the rolling hash is a
// polynomial modulo 2^61 - 1 at a base drawn from that key (modulo 2^64
// any base has colliding windows, such as the Thue-Morse strings).
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "distance/same_kind.hpp"
#include "types/seq.hpp"
#include "utils/keyed_hash.hpp"

namespace distance::ngram {

namespace detail {

inline uint64_t mix(uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Slots hold the key (the packed window, or the window's hash), the window's
// start in the counted input, and count + 1 (0: an empty slot; a count
// taken down to zero keeps its slot, so probe chains stay intact).
struct Slot {
    uint64_t key;
    uint64_t start;
    uint64_t count1;
};

class Table {
public:
    explicit Table(size_t entries) {
        size_t cap = 16;
        while (cap < entries * 2) cap <<= 1;
        mask_ = cap - 1;
        if (cap <= kInline) {
            slots_ = inline_;
            std::memset(inline_, 0, cap * sizeof(Slot));
        } else {
            heap_.assign(cap, Slot{0, 0, 0});
            slots_ = heap_.data();
        }
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // The slot of `key` (with equal(start) confirming a candidate), or the
    // empty slot where it belongs.
    template <class Eq>
    Slot& find(uint64_t key, Eq&& equal) noexcept {
        size_t i = (mask_ < kInline ? mix(key) : utils::keyed_hash_u64(key)) & mask_;
        while (true) {
            Slot& s = slots_[i];
            if (s.count1 == 0 || (s.key == key && equal(s.start))) return s;
            i = (i + 1) & mask_;
        }
    }

private:
    static constexpr size_t kInline = 64;
    Slot inline_[kInline];
    std::vector<Slot> heap_;
    Slot* slots_;
    size_t mask_;
};

template <algorithms::Element T>
uint64_t count_and_take(std::span<const T> counted, std::span<const T> probing, size_t n) {
    const size_t tc = counted.size() - n + 1, tp = probing.size() - n + 1;
    Table table(tc);
    uint64_t taken = 0;
    if (n * sizeof(T) <= 8) {
        // Packed: the key is the window itself.
        constexpr unsigned bits = 8 * sizeof(T);
        const uint64_t keep = n * bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n * bits)) - 1;
        auto shift_in = [&](uint64_t key, T x) -> uint64_t {
            if constexpr (bits == 64) return x;  // n is 1
            else return ((key << bits) | x) & keep;
        };
        auto same = [](uint64_t) { return true; };
        uint64_t key = 0;
        if (tc <= 64 && tc * tp <= 1024) {
            // Few windows (pairs of words): match them directly, each
            // counted window taken at most once; no table to clear or hash.
            uint64_t keys[64];
            for (size_t i = 0; i < n - 1; ++i) key = shift_in(key, counted[i]);
            for (size_t i = n - 1; i < counted.size(); ++i) keys[i - (n - 1)] = key = shift_in(key, counted[i]);
            const uint64_t all = tc == 64 ? ~uint64_t{0} : (uint64_t{1} << tc) - 1;
            uint64_t free = all;
            key = 0;
            for (size_t i = 0; i < n - 1; ++i) key = shift_in(key, probing[i]);
            for (size_t i = n - 1; i < probing.size() && free != 0; ++i) {
                key = shift_in(key, probing[i]);
                uint64_t hits = 0;
                for (size_t j = 0; j < tc; ++j) hits |= uint64_t{keys[j] == key} << j;
                hits &= free;
                if (hits != 0) {
                    free &= ~(hits & (~hits + 1));  // take the first free match
                    ++taken;
                }
            }
            return taken;
        }
        for (size_t i = 0; i < n - 1; ++i) key = shift_in(key, counted[i]);
        for (size_t i = n - 1; i < counted.size(); ++i) {
            key = shift_in(key, counted[i]);
            Slot& s = table.find(key, same);
            if (s.count1 == 0) s = Slot{key, 0, 1};
            ++s.count1;
        }
        key = 0;
        for (size_t i = 0; i < n - 1; ++i) key = shift_in(key, probing[i]);
        for (size_t i = n - 1; i < probing.size(); ++i) {
            key = shift_in(key, probing[i]);
            Slot& s = table.find(key, same);
            if (s.count1 > 1) {
                --s.count1;
                ++taken;
            }
        }
        return taken;
    }
    // Rolling polynomial hash over the window, modulo P = 2^61 - 1, each
    // element read as one digit below 2^32 (a wider one as two):
    // h = sum d[k] * B^(D-1-k) over the window's D digits; sliding drops the
    // first element's digits and appends the last one's.
    constexpr uint64_t P = (uint64_t{1} << 61) - 1;
    constexpr size_t kDigits = sizeof(T) > 4 ? 2 : 1;
    auto mulmod = [](uint64_t a, uint64_t b) -> uint64_t {
        const __uint128_t m = static_cast<__uint128_t>(a) * b;
        uint64_t r = (static_cast<uint64_t>(m) & P) + static_cast<uint64_t>(m >> 61);
        r = (r & P) + (r >> 61);  // canonical: equal windows must give equal values
        return r >= P ? r - P : r;
    };
    auto addmod = [](uint64_t a, uint64_t b) -> uint64_t {
        const uint64_t r = a + b;
        return r >= P ? r - P : r;
    };
    const uint64_t B = utils::hash_key().k0 % (P - 2) + 2;
    // The value of one element's digits, and B to the number of digits.
    auto digits = [&](T x) -> uint64_t {
        const auto v = static_cast<uint64_t>(x);
        if constexpr (kDigits == 2) return addmod(mulmod(v >> 32, B), v & 0xffffffffULL);
        else return v;
    };
    const uint64_t step = kDigits == 2 ? mulmod(B, B) : B;
    uint64_t top = 1;  // step^(n-1): the weight of the window's first element
    for (size_t k = 1; k < n; ++k) top = mulmod(top, step);
    const T* c = counted.data();
    const T* p = probing.data();
    auto window_hashes = [&](const T* s, size_t len, auto&& visit) {
        uint64_t h = 0;
        for (size_t k = 0; k < n; ++k) h = addmod(mulmod(h, step), digits(s[k]));
        visit(size_t{0}, h);
        for (size_t i = 1; i + n <= len; ++i) {
            h = addmod(h, P - mulmod(digits(s[i - 1]), top));
            h = addmod(mulmod(h, step), digits(s[i + n - 1]));
            visit(i, h);
        }
    };
    window_hashes(c, counted.size(), [&](size_t i, uint64_t h) {
        Slot& s = table.find(h, [&](uint64_t start) { return std::memcmp(c + start, c + i, n * sizeof(T)) == 0; });
        if (s.count1 == 0) s = Slot{h, i, 1};
        ++s.count1;
    });
    window_hashes(p, probing.size(), [&](size_t i, uint64_t h) {
        Slot& s = table.find(h, [&](uint64_t start) { return std::memcmp(c + start, p + i, n * sizeof(T)) == 0; });
        if (s.count1 > 1) {
            --s.count1;
            ++taken;
        }
    });
    return taken;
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
