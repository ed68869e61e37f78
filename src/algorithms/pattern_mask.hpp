// Bit masks of a pattern, the input of every bit-parallel kernel.
//
// A bit-parallel kernel runs over the text one element at a time and needs,
// for each text element c, the set of pattern positions that hold c: bit i
// of mask(c) is set when pattern[i] == c. Three structures provide it.
//
// - PatternMask64: a pattern of 1 to 64 elements, one word per value. Values
//   below 256 sit in a fixed 256-word table; wider values in a small
//   open-addressing map kept inside the object. Building it allocates
//   nothing; it is built once per query and then shared read-only, also
//   across threads.
// - PatternMaskMulti: a longer pattern, ceil(m / 64) words per value, laid
//   out value-major so that one lookup yields the whole column of words.
// - SimdPattern8 / SimdPattern32: patterns of at most 16 elements, for the
//   one-off pairs of a plain metric call. They keep the pattern in vector
//   registers and build mask(c) by comparing c against all of it at once, so
//   a call on two short words never clears a 2 KiB table (that would cost
//   more than the comparison itself).
//
// Bits above the pattern length may be set by the SIMD structures. The
// kernels never read them: carries and shifts move towards higher bits only,
// and every count is masked to the pattern length.
//
// The wide values are the caller's (token ids, hashes, code points), so the
// maps place them by a keyed hash (keyed_hash.hpp): with a fixed one, values
// chosen to share a slot would make every insertion and lookup walk one
// long run, and a pair of long sequences quadratic.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "algorithms/common.hpp"
#include "algorithms/keyed_hash.hpp"

namespace algorithms {

class PatternMask64 {
public:
    PatternMask64() noexcept { std::memset(table_, 0, sizeof table_); }

    // pattern: 1 to 64 elements (an empty pattern gives an all-zero mask).
    // A pattern of wide elements clears only what it uses: the 256-word
    // table once a value below 256 comes, a map of at least four times its
    // length (few collisions) up to the 128 slots: a word of eight items
    // costs a clear of 256 bytes, not 3 KiB.
    template <Element T>
    explicit PatternMask64(std::span<const T> pattern) noexcept {
        if constexpr (sizeof(T) == 1) {
            std::memset(table_, 0, sizeof table_);
        } else {
            narrow_ = false;
            while (slots_ > 32 && slots_ / 8 >= pattern.size()) slots_ /= 2, ++shift_;
        }
        uint64_t bit = 1;
        for (T v : pattern) {
            insert(v, bit);
            bit <<= 1;
        }
    }

    // ORs bits into the word of value v. A value of 256 or more gets a map
    // entry on its first insertion; the map holds at most half as many as it
    // has slots (64 for one that is default-constructed), which a pattern
    // never exceeds.
    template <Element T>
    void insert(T v, uint64_t bits) noexcept {
        if (sizeof(T) == 1 || static_cast<uint64_t>(v) < 256) {
            if (!narrow_) {
                std::memset(table_, 0, sizeof table_);
                narrow_ = true;
            }
            table_[static_cast<uint64_t>(v)] |= bits;
            return;
        }
        if (!map_used_) {
            std::memset(masks_, 0, slots_ * sizeof(uint64_t));
            map_used_ = true;
        }
        size_t i = slot(v);
        while (masks_[i] != 0 && keys_[i] != v) i = (i + 1) & (slots_ - 1);
        keys_[i] = v;
        masks_[i] |= bits;
    }

    template <Element T>
    uint64_t get(T v) const noexcept {
        if constexpr (sizeof(T) == 1) return table_[v];
        if (static_cast<uint64_t>(v) < 256) return narrow_ ? table_[static_cast<uint64_t>(v)] : 0;
        if (!map_used_) return 0;
        size_t i = slot(v);
        while (masks_[i] != 0) {
            if (keys_[i] == v) return masks_[i];
            i = (i + 1) & (slots_ - 1);
        }
        return 0;
    }

    // The word of a byte, for masks of byte patterns (whose table is
    // always cleared).
    uint64_t byte(uint8_t v) const noexcept { return table_[v]; }
    bool has_wide_values() const noexcept { return map_used_; }

private:
    // At most 128 slots, twice the most entries: short probe runs. No run
    // can pass 64 slots, so this map needs no fallback to SipHash (see
    // keyed_hash.hpp).
    static constexpr size_t kSlots = 128;
    size_t slot(uint64_t v) const noexcept { return static_cast<size_t>(keyed_mix(v) >> shift_); }

    bool narrow_ = true;    // table_ cleared
    bool map_used_ = false;
    size_t slots_ = kSlots;  // a power of two from 32
    unsigned shift_ = 57;    // 64 - log2(slots_)
    // Map slots are valid only once map_used_ is set; a slot is empty when
    // its mask is 0 (a stored value always has at least one bit).
    uint64_t keys_[kSlots];
    uint64_t masks_[kSlots];
    uint64_t table_[256];
};

#if defined(__SSE2__)
// Pattern of at most 16 bytes held in one register.
class SimdPattern8 {
public:
    // Loads the pattern with a few overlapping fixed-size reads (never
    // outside it): a variable-length copy would cost as much as scoring a
    // short word. Bytes past the pattern end are left as whatever they are.
    explicit SimdPattern8(std::span<const uint8_t> pattern) noexcept {
        const uint8_t* p = pattern.data();
        const size_t m = pattern.size();
        uint64_t lo = 0, hi = 0;
        if (m >= 8) {
            std::memcpy(&lo, p, 8);
            if (m > 8) {
                std::memcpy(&hi, p + m - 8, 8);
                hi >>= 8 * (16 - m);
            }
        } else if (m >= 4) {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + m - 4, 4);
            lo = a | (static_cast<uint64_t>(b) << (8 * (m - 4)));
        } else {
            for (size_t i = 0; i < m; ++i) lo |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
        pat_ = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    }
    uint64_t get(uint8_t c) const noexcept {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(pat_, _mm_set1_epi8(static_cast<char>(c)))));
    }

private:
    __m128i pat_;
};

// Pattern of at most 16 code points in four registers; the comparison
// results are narrowed with saturating packs so that one byte mask gives
// all sixteen bits.
class SimdPattern32 {
public:
    explicit SimdPattern32(std::span<const uint32_t> pattern) noexcept {
        alignas(16) uint32_t buf[16] = {};
        std::memcpy(buf, pattern.data(), pattern.size() * 4);
        for (int i = 0; i < 4; ++i) pat_[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(buf + 4 * i));
    }
    uint64_t get(uint32_t c) const noexcept {
        __m128i v = _mm_set1_epi32(static_cast<int>(c));
        __m128i a = _mm_packs_epi32(_mm_cmpeq_epi32(pat_[0], v), _mm_cmpeq_epi32(pat_[1], v));
        __m128i b = _mm_packs_epi32(_mm_cmpeq_epi32(pat_[2], v), _mm_cmpeq_epi32(pat_[3], v));
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    }

private:
    __m128i pat_[4];
};
#endif

// Calls f(pm) with the cheapest single-word mask structure for a pattern of
// 1 to 64 elements. f is called exactly once; its result is returned.
template <Element T, class F>
inline decltype(auto) with_pattern64(std::span<const T> pattern, F&& f) {
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 1) {
        if (pattern.size() <= 16) return f(SimdPattern8(pattern));
    } else if constexpr (sizeof(T) == 4) {
        if (pattern.size() <= 16) return f(SimdPattern32(pattern));
    }
#endif
    PatternMask64 pm(pattern);
    return f(static_cast<const PatternMask64&>(pm));
}

// Masks of a pattern longer than 64 elements: blocks = ceil(m / 64) words
// per value; position k is bit k % 64 of word k / 64.
//
// Row 0 is all zeros, for every value the pattern lacks. Values below 256
// have a row each while the table stays within 128 KiB; beyond that (long
// patterns) only the values the pattern holds get a row, through a
// 256-entry index: a text of 26 letters against a 5,000-element pattern
// needs 27 rows (17 KiB) rather than 256 (160 KiB, which would also be fresh
// memory to fault in on every call). Wider values get rows through an
// open-addressing map.
//
// A pattern with very many distinct wide values (a long list of unique
// items) would need distinct x blocks words; above a fixed budget the wide
// rows are kept sparse (only their non-zero words) and a lookup expands the
// row into a scratch column. The pointer a lookup returns is then valid
// until the next lookup, which is all the column loops need; such an object
// must not be shared between threads (the kernels build one per call).
class PatternMaskMulti {
public:
    template <Element T>
    // windows: pad every row with a zero word at each end, for
    // extract_unchecked (the sliding band of the Levenshtein kernels).
    explicit PatternMaskMulti(std::span<const T> pattern, bool windows = false) {
        const size_t m = pattern.size();
        blocks_ = (m + 63) / 64;
        pad_ = windows ? 1 : 0;
        stride_ = blocks_ + 2 * pad_;
        // A modest pattern gives every value below 256 its own row (row
        // v + 1): one table clear and no bookkeeping per element. A long one
        // numbers only the values it holds, in order of appearance, so that
        // the table stays small (and out of fresh memory).
        compact_ = 256 * stride_ > kFullTableWords;
        size_t rows = 257, wide = 0;
        if (compact_) {
            std::memset(small_row_, 0, sizeof small_row_);
            rows = 1;
            for (T v : pattern) {
                if (sizeof(T) > 1 && static_cast<uint64_t>(v) >= 256) ++wide;
                else if (small_row_[static_cast<size_t>(v)] == 0) small_row_[static_cast<size_t>(v)] = static_cast<uint32_t>(rows++);
            }
        } else if constexpr (sizeof(T) > 1) {
            for (T v : pattern) wide += static_cast<uint64_t>(v) >= 256;
        }
        if (wide == 0) {
            rows_.assign(checked_product(rows, stride_), 0);
            for (size_t i = 0; i < m; ++i) word(narrow_row(static_cast<size_t>(pattern[i])), i) |= uint64_t{1} << (i % 64);
            return;
        }
        size_t cap = 16;
        unsigned bits = 4;
        while (cap < 2 * wide) cap <<= 1, ++bits;
        slot_mask_ = cap - 1;
        slot_shift_ = 64 - bits;
        // Give every distinct wide value a number (1, 2, ...), in order of
        // first appearance, so that the numbers do not depend on the hash.
        size_t distinct = 0;
        std::vector<size_t> pos_id(m, 0);
        auto number = [&]() -> bool {
            keys_.assign(cap, 0);
            slot_row_.assign(cap, 0);
            distinct = 0;
            const size_t limit = hash_.sip() ? SIZE_MAX : long_run(cap);
            for (size_t i = 0; i < m; ++i) {
                const uint64_t v = pattern[i];
                if (v < 256) continue;
                size_t s = home(v), walked = 0;
                while (slot_row_[s] != 0 && keys_[s] != v) {
                    s = (s + 1) & slot_mask_;
                    if (++walked > limit) return false;
                }
                if (slot_row_[s] == 0) {
                    keys_[s] = v;
                    slot_row_[s] = ++distinct;
                }
                pos_id[i] = slot_row_[s];
            }
            // A lookup of an absent value walks to the end of its run (which
            // no more values than the limit can make too long).
            return hash_.sip() || distinct <= limit ||
                   longest_run(cap, [&](size_t j) { return slot_row_[j] != 0; }) <= limit;
        };
        if (!number()) {
            hash_.use_sip();
            number();
        }
        sparse_ = distinct > kDenseBudget / blocks_;
        if (!sparse_) {
            // Wide values take the rows after the narrow ones.
            for (size_t& r : slot_row_)
                if (r != 0) r += rows - 1;
            rows_.assign(checked_product(rows + distinct, stride_), 0);
            for (size_t i = 0; i < m; ++i) {
                const uint64_t v = pattern[i];
                word(v < 256 ? narrow_row(v) : pos_id[i] + rows - 1, i) |= uint64_t{1} << (i % 64);
            }
            return;
        }
        rows_.assign(checked_product(rows, stride_), 0);
        // Sparse rows: (block, word) pairs grouped by value number, in block
        // order.
        std::vector<size_t> count(distinct + 2, 0);
        for (size_t i = 0; i < m; ++i)
            if (static_cast<uint64_t>(pattern[i]) >= 256) ++count[pos_id[i] + 1];
        for (size_t r = 1; r <= distinct; ++r) count[r + 1] += count[r];
        std::vector<size_t> fill(count.begin(), count.end() - 1);
        std::vector<std::pair<size_t, uint64_t>> entries(wide);
        for (size_t i = 0; i < m; ++i) {
            const uint64_t v = pattern[i];
            const uint64_t bit = uint64_t{1} << (i % 64);
            if (v < 256) {
                word(narrow_row(v), i) |= bit;
                continue;
            }
            // Positions of one value arrive in increasing order: merge bits
            // of the same block into the previous entry.
            const size_t r = pos_id[i];
            if (fill[r] > count[r] && entries[fill[r] - 1].first == i / 64) entries[fill[r] - 1].second |= bit;
            else entries[fill[r]++] = {i / 64, bit};
        }
        sp_start_.assign(distinct + 2, 0);
        for (size_t r = 1; r <= distinct; ++r) {
            sp_start_[r] = sp_entries_.size();
            sp_entries_.insert(sp_entries_.end(), entries.begin() + static_cast<ptrdiff_t>(count[r]),
                               entries.begin() + static_cast<ptrdiff_t>(fill[r]));
        }
        sp_start_[distinct + 1] = sp_entries_.size();
        scratch_.assign(stride_, 0);
        scratch_set_.reserve(blocks_);  // a row has at most one entry per block: lookups never allocate
    }

    size_t blocks() const noexcept { return blocks_; }
    // True when lookups share one scratch row (see the class comment).
    bool sparse() const noexcept { return sparse_; }
    // True when built with windows (extract_unchecked allowed).
    bool windows() const noexcept { return pad_ != 0; }
    // True when the wide values met a long run and were placed by SipHash.
    bool hashed_by_sip() const noexcept { return hash_.sip(); }

    // The blocks words of value v.
    template <Element T>
    const uint64_t* get(T v) const noexcept {
        if (sizeof(T) == 1 || static_cast<uint64_t>(v) < 256) return row(narrow_row(static_cast<size_t>(v)));
        if (keys_.empty()) return row(0);
        const size_t s = find_slot(v);
        const size_t r = slot_row_[s];
        if (r == 0) return row(0);
        if (!sparse_) return row(r);
        uint64_t* words = scratch_.data() + pad_;
        for (size_t b : scratch_set_) words[b] = 0;
        scratch_set_.clear();
        for (size_t e = sp_start_[r]; e < sp_start_[r + 1]; ++e) {
            words[sp_entries_[e].first] = sp_entries_[e].second;
            scratch_set_.push_back(sp_entries_[e].first);
        }
        return words;
    }

    // The 64 bits of value v's words starting at bit position `pos`, which
    // may be negative or reach past the end (those positions read as 0).
    template <Element T>
    uint64_t window(T v, ptrdiff_t pos) const noexcept {
        return extract(get(v), pos);
    }
    uint64_t extract(const uint64_t* row, ptrdiff_t pos) const noexcept {
        if (pos <= -64 || pos >= 64 * static_cast<ptrdiff_t>(blocks_)) return 0;
        if (pad_) return extract_unchecked(row, pos);
        if (pos < 0) return row[0] << static_cast<unsigned>(-pos);
        const size_t w = static_cast<size_t>(pos) / 64, sh = static_cast<size_t>(pos) % 64;
        uint64_t lo = row[w] >> sh;
        if (sh != 0 && w + 1 < blocks_) lo |= row[w + 1] << (64 - sh);
        return lo;
    }
    // The same without tests, for masks built with windows and
    // kMinWindow <= pos < 64 * blocks(): the zero word before and after each
    // row stands in for the positions outside. (Any position at or below
    // kMinWindow reads as 0: callers may clamp to it.)
    static uint64_t extract_unchecked(const uint64_t* row, ptrdiff_t pos) noexcept {
        const ptrdiff_t w = pos >> 6;  // floor(pos / 64)
        const unsigned sh = static_cast<unsigned>(pos & 63);
        return (row[w] >> sh) | ((row[w + 1] << 1) << (63 - sh));
    }
    static constexpr ptrdiff_t kMinWindow = -64;

private:
    // Dense wide rows beyond this many words switch to sparse rows (32 MiB).
    static constexpr size_t kDenseBudget = size_t{1} << 22;

    // Largest full table (256 narrow rows) in words: 128 KiB.
    static constexpr size_t kFullTableWords = size_t{1} << 14;

    size_t narrow_row(size_t v) const noexcept { return compact_ ? small_row_[v] : v + 1; }

    const uint64_t* row(size_t r) const noexcept { return &rows_[r * stride_ + pad_]; }
    uint64_t& word(size_t r, size_t pos) noexcept { return rows_[r * stride_ + pad_ + pos / 64]; }

    size_t home(uint64_t v) const noexcept { return static_cast<size_t>(hash_(v) >> slot_shift_); }
    size_t find_slot(uint64_t v) const noexcept {
        size_t s = home(v);
        while (slot_row_[s] != 0 && keys_[s] != v) s = (s + 1) & slot_mask_;
        return s;
    }

    size_t blocks_ = 0;
    size_t pad_ = 0;               // zero words before and after each row (windows)
    size_t stride_ = 0;            // words per row: the blocks and the padding
    bool compact_ = false;         // rows only for the narrow values present
    uint32_t small_row_[256];      // (compact) row of each value below 256; 0: the zero row
    std::vector<uint64_t> rows_;   // row 0 zeros, then narrow rows, then dense wide rows
    // Open-addressing map of wide values: slot_row_ is 0 for an empty slot,
    // else the value's row (dense) or number (sparse).
    std::vector<uint64_t> keys_;
    std::vector<size_t> slot_row_;
    size_t slot_mask_ = 0;
    unsigned slot_shift_ = 60;
    SlotHash hash_;
    bool sparse_ = false;
    std::vector<size_t> sp_start_;
    std::vector<std::pair<size_t, uint64_t>> sp_entries_;
    mutable std::vector<uint64_t> scratch_;
    mutable std::vector<size_t> scratch_set_;
};

}  // namespace algorithms
