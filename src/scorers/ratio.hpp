// The two routines on which every ratio scorer rests: the Indel ratio of two
// sequences, and the partial ratio (the best Indel ratio of the shorter
// input against any window of the longer). Templates over the element type;
// no Python.
//
// Scores are 100 x (1 - d / L) for an Indel distance d over a summed length
// L, computed in double precision and never rounded, so that every road to a
// score gives the same bits.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "algorithms/keyed_hash.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/partial_ratio.hpp"
#include "algorithms/pattern_mask.hpp"

namespace fuzz {

using ScoreCutoff = std::optional<double>;

// NaN means no cutoff: no score compares below NaN, so it rejects nothing.
inline ScoreCutoff effective_cutoff(ScoreCutoff c) noexcept {
    if (c && std::isnan(*c)) return std::nullopt;
    return c;
}

// The cutoff rule: below the cutoff the score is 0; equal passes.
inline double apply_cutoff(double score, ScoreCutoff c) noexcept { return c && score < *c ? 0.0 : score; }

// One maximum for every path: the non-NaN operand wins.
inline double max2(double a, double b) noexcept { return std::fmax(a, b); }

// The largest Indel distance over a summed length L that can still score at
// least c, plus room for rounding: (1 - c / 100) x L carries a relative error
// of a few units in the last place, far below one distance unit while L is
// below 2^50, so two units of room make the bound safe. A pair beyond the
// bound scores below c for certain; the exact comparison decides the rest.
// No bound where none can bite.
inline algorithms::Cutoff indel_bound(uint64_t lensum, ScoreCutoff c) noexcept {
    if (!c || !(*c > 0.0) || lensum >= (uint64_t{1} << 50)) return std::nullopt;
    const double cc = std::fmin(*c, 100.0);
    const uint64_t b = static_cast<uint64_t>(std::floor((1.0 - cc / 100.0) * static_cast<double>(lensum))) + 2;
    if (b >= lensum) return std::nullopt;
    return b;
}

inline double ratio_from_distance(uint64_t d, uint64_t lensum) noexcept {
    return 100.0 * (1.0 - static_cast<double>(d) / static_cast<double>(lensum));
}

namespace detail {
// A long pair polls the call's stop, the thread's current one; out of line,
// so that the short pairs the token scorers score by the dozen keep a road
// the compiler inlines.
template <algorithms::Element T>
[[gnu::noinline]] uint64_t long_indel_distance(std::span<const T> a, std::span<const T> b, algorithms::Cutoff bound) {
    return algorithms::indel_distance(a, b, bound, parallel::current_stop());
}
}  // namespace detail

// 100 x the normalised Indel similarity; 100 for two empty sequences. With a
// cutoff, a pair that cannot reach it may give 0 (the rule is not applied).
template <algorithms::Element T>
double indel_score(std::span<const T> a, std::span<const T> b, ScoreCutoff c = std::nullopt) {
    const uint64_t lensum = a.size() + b.size();
    if (lensum == 0) return 100.0;
    const algorithms::Cutoff bound = indel_bound(lensum, c);
    const uint64_t d = algorithms::long_pair(a.size(), b.size()) ? detail::long_indel_distance(a, b, bound)
                                                                  : algorithms::indel_distance(a, b, bound);
    if (d == algorithms::kExceeded) return 0.0;
    return ratio_from_distance(d, lensum);
}

// ---------------------------------------------------------------------------
// Window search.
//
// The windows of the haystack, in their fixed order, are: the prefix
// windows shorter than the needle, the full-length windows left to right,
// and the suffix windows shorter than the needle. The result is the first
// window of the best score; a window scoring 100 ends the search.
//
// Most windows never need an Indel pass. The LCS of a window is at most the
// number of its elements that the needle can match (the sum over values of
// the smaller of the two counts, kept up to date as a window grows, slides
// or shrinks by one), which bounds its score; the full-length windows are
// scored first, since they usually score best, and a prefix or suffix window
// whose bound cannot reach them is passed over. The windows that remain get
// an LCS pass told the score they must reach, so that it can give up early.
// None of this changes which window is found: a window is skipped only when
// it cannot be the first window of the best score.

struct WindowResult {
    double score = 0.0;
    size_t start = 0;
    size_t end = 0;
};

namespace detail {

// (1 - d / (n + w)) x 100 with d = n + w - 2 lcs.
inline double window_score(size_t n, size_t w, uint64_t lcs) noexcept {
    const uint64_t total = n + w;
    return (1.0 - static_cast<double>(total - 2 * lcs) / static_cast<double>(total)) * 100.0;
}

// Scratch of k values: inline up to N (every needle of the single-word
// kernels), on the heap beyond.
template <class V, size_t N = 64>
class Scratch {
public:
    V* get(size_t k) {
        if (k <= small_.size()) return small_.data();
        heap_.resize(k);
        return heap_.data();
    }

private:
    std::array<V, N> small_;
    std::vector<V> heap_;
};

// Dense numbers for the needle's distinct values, and the running count of
// a window's elements that the needle can match. Byte values are numbered
// through a table, wider ones through a small open-addressing map placed by
// the keyed hash (the values are the caller's; see keyed_hash.hpp); a needle
// of the single-word kernels needs no heap.
template <algorithms::Element T>
class MatchCounter {
public:
    explicit MatchCounter(std::span<const T> needle) {
        const size_t n = needle.size();
        need_ = need_buf_.get(n);
        have_ = have_buf_.get(n);
        if constexpr (sizeof(T) == 1) {
            small_.fill(-1);
            for (T v : needle) count(small_[v]);
        } else {
            // A quarter full at most: a collision costs a mispredicted branch
            // on every add and remove of that value.
            cap_ = 16;
            unsigned bits = 4;
            while (cap_ < 4 * n) cap_ <<= 1, ++bits;
            shift_ = 64 - bits;
            keys_ = key_buf_.get(cap_);
            ids_ = id_buf_.get(cap_);
            if (!number(needle)) {
                hash_.use_sip();
                number(needle);
            }
        }
    }
    void add(T v) noexcept {
        const int32_t id = find(v);
        if (id < 0) return;
        if (have_[static_cast<size_t>(id)]++ < need_[static_cast<size_t>(id)]) ++matched_;
    }
    void remove(T v) noexcept {
        const int32_t id = find(v);
        if (id < 0) return;
        if (--have_[static_cast<size_t>(id)] < need_[static_cast<size_t>(id)]) --matched_;
    }
    uint64_t matched() const noexcept { return matched_; }

private:
    void count(int32_t& id) noexcept {
        if (id < 0) {
            id = static_cast<int32_t>(distinct_);
            need_[distinct_] = 0;
            have_[distinct_] = 0;
            ++distinct_;
        }
        ++need_[static_cast<size_t>(id)];
    }
    // Numbers the needle's wide values; false when the keyed mix met a run
    // longer than long_run() (the map is then rebuilt under SipHash).
    bool number(std::span<const T> needle) noexcept {
        std::fill(ids_, ids_ + cap_, -1);
        distinct_ = 0;
        const size_t limit = hash_.sip() ? SIZE_MAX : algorithms::long_run(cap_);
        for (T v : needle) {
            size_t i = home(v), walked = 0;
            while (ids_[i] >= 0 && keys_[i] != v) {
                i = (i + 1) & (cap_ - 1);
                if (++walked > limit) return false;
            }
            keys_[i] = v;
            count(ids_[i]);
        }
        return hash_.sip() || distinct_ <= limit ||
               algorithms::longest_run(cap_, [&](size_t j) { return ids_[j] >= 0; }) <= limit;
    }
    size_t home(T v) const noexcept { return static_cast<size_t>(hash_(static_cast<uint64_t>(v)) >> shift_); }
    int32_t find(T v) const noexcept {
        if constexpr (sizeof(T) == 1) {
            return small_[v];
        } else {
            for (size_t i = home(v);; i = (i + 1) & (cap_ - 1)) {
                if (ids_[i] < 0) return -1;
                if (keys_[i] == v) return ids_[i];
            }
        }
    }

    Scratch<uint64_t> need_buf_, have_buf_;
    uint64_t* need_ = nullptr;
    uint64_t* have_ = nullptr;
    size_t distinct_ = 0;
    uint64_t matched_ = 0;
    std::array<int32_t, sizeof(T) == 1 ? 256 : 1> small_;
    Scratch<T, 256> key_buf_;
    Scratch<int32_t, 256> id_buf_;
    T* keys_ = nullptr;
    int32_t* ids_ = nullptr;
    size_t cap_ = 0;
    unsigned shift_ = 60;
    algorithms::SlotHash hash_;
};

// The pattern masks of a text already looked up: lcs_word over them gives
// what it gives over the text with the pattern's masks.
struct MaskOf {
    uint64_t get(uint64_t mask) const noexcept { return mask; }
};

// out[j] = LCS(pattern, text[0..j]) for every j: the bit-parallel LCS
// reports the LCS of the text read so far after every column.
template <algorithms::Element T>
void prefix_lcs(std::span<const T> pattern, std::span<const T> text, uint64_t* out) {
    const size_t n = pattern.size();
    if (n <= 64) {
        algorithms::with_pattern64(pattern, [&](const auto& pm) {
            const uint64_t mask = algorithms::detail::low_bits(n);
            uint64_t S = ~uint64_t{0};
            for (size_t j = 0; j < text.size(); ++j) {
                const uint64_t u = S & pm.get(text[j]);
                S = (S + u) | (S - u);
                out[j] = static_cast<uint64_t>(std::popcount(~S & mask));
            }
            return 0;
        });
        return;
    }
    const algorithms::PatternMaskMulti pm(pattern);
    const size_t B = pm.blocks();
    std::vector<uint64_t> S(B, ~uint64_t{0});
    const uint64_t last_mask = algorithms::detail::low_bits(n - 64 * (B - 1));
    for (size_t j = 0; j < text.size(); ++j) {
        const uint64_t* X = pm.get(text[j]);
        uint64_t carry = 0, lcs = 0;
        for (size_t b = 0; b < B; ++b) {
            const uint64_t u = S[b] & X[b];
            const uint64_t sum = algorithms::detail::addc(S[b], u, carry, carry);
            S[b] = sum | (S[b] - u);
            lcs += static_cast<uint64_t>(std::popcount(~S[b] & (b + 1 == B ? last_mask : ~uint64_t{0})));
        }
        out[j] = lcs;
    }
}

template <algorithms::Element T, class Lcs>
WindowResult window_search_with(std::span<const T> needle, std::span<const T> hay, bool first_of_best, Lcs&& lcs) {
    const size_t n = needle.size(), m = hay.size();
    const T* h = hay.data();
    MatchCounter<T> counter(needle);
    // A window's pass costs up to n * n / 64 word steps: long needles in
    // long haystacks take minutes, and the call's stop is polled between
    // windows.
    parallel::Ticker tick(parallel::current_stop(), algorithms::ticks_per_check(n * (n / 64 + 1)));

    // Scores a window whose score matters only when it reaches `floor`
    // (strictly above it when `strict`); a window that cannot gives -1.
    auto score = [&](size_t s, size_t e, double floor, bool strict) -> double {
        const size_t w = e - s;
        const double upper = window_score(n, w, std::min<uint64_t>(counter.matched(), std::min(n, w)));
        if (strict ? !(upper > floor) : upper < floor) return -1.0;
        const uint64_t total = n + w;
        const algorithms::Cutoff bound = floor > 0.0 ? indel_bound(total, floor) : algorithms::Cutoff();
        const uint64_t need = algorithms::detail::lcs_need(total, bound);
        const uint64_t l = lcs(std::span<const T>(h + s, w), need);
        if (l < need) return -1.0;
        return window_score(n, w, l);
    };

    // Full-length windows first.
    WindowResult best;
    const size_t full = std::min(n, m);
    for (size_t i = 0; i < full; ++i) counter.add(h[i]);
    const size_t last = m > n ? m - n : 0;
    for (size_t l = 0;; ++l) {
        tick();
        const double sc = score(l, std::min(l + n, m), best.score, true);
        if (sc > best.score) {
            best = {sc, l, std::min(l + n, m)};
            if (sc == 100.0) return best;  // no shorter window scores 100
        }
        if (l == last) break;
        counter.add(h[l + n]);
        counter.remove(h[l]);
    }
    // Prefix windows come before them: one of the same score wins. One
    // bit-parallel pass over the haystack's start gives the LCS of every
    // prefix at once; the suffixes are the prefixes of both inputs reversed.
    Scratch<uint64_t> lcs_buf;
    const size_t short_len = std::min(n, m);
    if (short_len > 1) {
        uint64_t* lcs_at = lcs_buf.get(short_len - 1);
        prefix_lcs(needle, std::span<const T>(h, short_len - 1), lcs_at);
        WindowResult pre;
        const double full_best = best.score;
        for (size_t i = 1; i < short_len; ++i) {
            const double sc = window_score(n, i, lcs_at[i - 1]);
            if (sc > pre.score && (sc > full_best || (first_of_best && sc == full_best))) pre = {sc, 0, i};
        }
        if (pre.end > 0 && (pre.score > best.score || first_of_best)) best = pre;
    }
    const size_t r0 = m >= n ? m - n + 1 : 0;
    if (r0 < m) {
        const size_t k = m - r0;
        Scratch<T> rn, rt;
        T* rev_needle = rn.get(n);
        T* rev_tail = rt.get(k);
        std::reverse_copy(needle.begin(), needle.end(), rev_needle);
        std::reverse_copy(hay.end() - static_cast<ptrdiff_t>(k), hay.end(), rev_tail);
        uint64_t* lcs_at = lcs_buf.get(k);
        prefix_lcs(std::span<const T>(rev_needle, n), std::span<const T>(rev_tail, k), lcs_at);
        for (size_t r = r0; r < m; ++r) {
            const double sc = window_score(n, m - r, lcs_at[m - r - 1]);
            if (sc > best.score) best = {sc, r, m};
        }
    }
    return best;
}

}  // namespace detail

// The window search. With first_of_best false only the score is asked for,
// and which of several windows of that score is reported is left open.
template <algorithms::Element T>
WindowResult window_search(std::span<const T> needle, std::span<const T> hay, bool first_of_best = true) {
    const size_t n = needle.size(), m = hay.size();
    if (n == 0) return {m == 0 ? 100.0 : 0.0, 0, 0};
    if (m == 0) return {0.0, 0, 0};
    if (n <= 64) {
        return algorithms::with_pattern64(needle, [&](const auto& pm) {
            if constexpr (sizeof(T) == 1) {
                return detail::window_search_with(needle, hay, first_of_best, [&](std::span<const T> w, uint64_t need) {
                    return algorithms::detail::lcs_word(pm, n, w, need);
                });
            } else {
                // A wide value's mask costs a keyed hash and a probe, and the
                // windows overlap: every value of the haystack is looked up
                // once, and the windows read their masks.
                detail::Scratch<uint64_t, 256> buf;
                uint64_t* masks = buf.get(m);
                parallel::Ticker tick(parallel::current_stop(), 1 << 16);
                for (size_t j = 0; j < m; ++j) {
                    tick();
                    masks[j] = pm.get(hay[j]);
                }
                return detail::window_search_with(needle, hay, first_of_best, [&](std::span<const T> w, uint64_t need) {
                    const std::span<const uint64_t> wm(masks + (w.data() - hay.data()), w.size());
                    return algorithms::detail::lcs_word(detail::MaskOf{}, n, wm, need);
                });
            }
        });
    }
    parallel::Stop& stop = parallel::current_stop();
    return detail::window_search_with(needle, hay, first_of_best, [&](std::span<const T> w, uint64_t need) {
        const uint64_t total = n + w.size();
        const algorithms::Cutoff bound = need > 0 ? algorithms::Cutoff(total - 2 * need + 1) : algorithms::Cutoff();
        const uint64_t d = algorithms::indel_distance(needle, w, bound, stop);
        return d == algorithms::kExceeded ? 0 : (total - d) / 2;
    });
}

// The window-search score of one direction; byte needles of at most 64
// bytes take the short-needle kernel, which gives the same score.
template <algorithms::Element T>
double partial_one_way(std::span<const T> needle, std::span<const T> hay) {
    if constexpr (sizeof(T) == 1) {
        if (needle.size() <= 64 && needle.size() <= hay.size())
            return algorithms::partial_ratio_ascii_fast(needle, hay);
    }
    return window_search(needle, hay, false).score;
}

// The partial ratio of two sequences: the shorter inside the longer, both
// directions when the lengths are equal.
template <algorithms::Element T>
double partial_ratio_vecs(std::span<const T> a, std::span<const T> b) {
    if (b.size() < a.size()) return partial_one_way(b, a);
    const double r = partial_one_way(a, b);
    if (r == 100.0 || a.size() != b.size()) return r;
    return max2(r, partial_one_way(b, a));
}

}  // namespace fuzz
