// One optimal unit-cost Levenshtein edit script.
//
// The forward pass is the bit-vector recurrence of the distance kernel
// (levenshtein.hpp) with the pattern x fixed as the remainder of s1: for
// each text position c it keeps VP and VN of column c, where bit r - 1 is
// set when D[r][c] - D[r - 1][c] is +1 (VP) or -1 (VN). Only the words of
// the diagonal band the traceback can reach are computed and kept
// (trace_band.hpp): two middles of 5,000 elements at distance 500 keep
// about 10 words per column instead of 79.
//
// The walk back from (m, n) applies three tests in this order:
//   1. D[r][c] = D[r - 1][c] + 1: a deletion;
//   2. D[r][c - 1] = D[r - 1][c - 1] - 1: an insertion;
//   3. otherwise the diagonal, a replacement when the elements differ.
// So a deletion is taken wherever one is optimal, an insertion only when
// the diagonal is strictly worse, and a replacement is preferred to an
// insertion when the two are equally good. The records are collected from
// the end, into a list sized by the distance.
#pragma once
#include <algorithm>
#include <bit>
#include <span>
#include <stdexcept>
#include <vector>

#include "algorithms/levenshtein.hpp"
#include "algorithms/pattern_mask.hpp"
#include "algorithms/trace_band.hpp"
#include "parallel/stop.hpp"

namespace algorithms {
namespace trace {

// Stored columns of a pattern of at most 64 elements: (VP, VN) per column.
template <class PM, Element T>
void levenshtein_columns_word(const PM& pm, std::span<const T> y, uint64_t* out) noexcept {
    uint64_t VP = ~uint64_t{0}, VN = 0;
    for (size_t j = 0; j < y.size(); ++j) {
        const uint64_t X = pm.get(y[j]) | VN;
        const uint64_t D0 = (((X & VP) + VP) ^ VP) | X;
        const uint64_t HP = VN | ~(D0 | VP);
        const uint64_t HN = VP & D0;
        const uint64_t HPs = (HP << 1) | 1;
        const uint64_t HNs = HN << 1;
        VP = HNs | ~(D0 | HPs);
        VN = HPs & D0;
        out[2 * j] = VP;
        out[2 * j + 1] = VN;
    }
}

// Stored columns of a longer pattern, words band.first(c) .. band.last(c)
// of column c at out + (c - 1) * 2 * width, (VP, VN) interleaved.
template <Element T>
void levenshtein_columns_multi(const PatternMaskMulti& pm, const Band& band, std::span<const T> y,
                               uint64_t* out, parallel::Stop& stop) {
    parallel::Ticker tick(stop, 64);
    std::vector<detail::VWord> v(band.blocks());  // VP all ones, VN 0: rows below the band
    const size_t stride = 2 * band.width();
    for (size_t j = 0; j < y.size(); ++j) {
        tick();
        const uint64_t* eq = pm.get(y[j]);
        const size_t lo = band.first(j + 1), hi = band.last(j + 1);
        // The row above the band grows by one per column, like row 0.
        uint64_t hp = uint64_t{1} << 63, hn = 0;
        uint64_t* col = out + j * stride;
        for (size_t w = lo; w <= hi; ++w) {
            detail::myers_word_step(v[w], eq[w], hp, hn);
            col[2 * (w - lo)] = v[w].vp;
            col[2 * (w - lo) + 1] = v[w].vn;
        }
    }
}

}  // namespace trace

// The unit-cost edit script from s1 to s2 (records in alignment order). The
// columns poll `stop` (parallel::Stopped when it stops the call).
template <Element T>
std::vector<Editop> levenshtein_editops_trace(std::span<const T> s1, std::span<const T> s2,
                                              parallel::Stop& stop = parallel::Stop::never()) {
    const Affix<T> a = strip_affix(s1, s2);
    const std::span<const T> x = a.s1, y = a.s2;
    const size_t m = x.size(), n = y.size();
    const uint64_t p = a.prefix;
    if (m == 0) return trace::inserts_only(p, n);
    if (n == 0) return trace::deletes_only(p, m);

    // The band needs the distance first. The distance kernel tries for it
    // up to the limit at which a band still saves work, and gives up early
    // beyond it; whole columns are then kept and the distance is read off the
    // last one: D[m][n] = n + (+1 rows) - (-1 rows).
    uint64_t d = trace::distance_for_band<true>(m, n, [&](uint64_t k) { return detail::unit_distance(x, y, k); });
    const trace::Band band(m, n, d == kExceeded ? m + n : d);
    const size_t width = band.width();
    std::unique_ptr<uint64_t[]> cols = trace::column_store(n, 2 * width);
    if (m <= 64) {
        with_pattern64(x, [&](const auto& pm) { trace::levenshtein_columns_word(pm, y, cols.get()); });
    } else {
        const PatternMaskMulti pm(x);
        trace::levenshtein_columns_multi(pm, band, y, cols.get(), stop);
    }
    if (d == kExceeded) {
        const uint64_t* last = &cols[(n - 1) * 2 * width];
        d = n + trace::column_count(last, m, 2) - trace::column_count(last + 1, m, 2);
    }
    // Bit r - 1 of VP (k = 0) or VN (k = 1) of column c >= 1.
    auto bit = [&](size_t c, size_t r, size_t k) -> bool {
        const size_t w = (r - 1) / 64;
        const uint64_t word = cols[(c - 1) * 2 * width + 2 * (w - band.first(c)) + k];
        return (word >> ((r - 1) % 64)) & 1;
    };

    // One record per unit of distance, filled from the end.
    std::vector<Editop> out(d);
    size_t k = d;
    // The walk yields exactly d records; the check only keeps a broken
    // invariant from writing outside the list.
    auto put = [&](Editop&& e) {
        if (k == 0) throw std::logic_error("edit script longer than its distance");
        out[--k] = std::move(e);
    };
    size_t r = m, c = n;
    while (r > 0 && c > 0) {
        if (bit(c, r, 0)) {
            put(trace::op_delete(p + r - 1, p + c));
            --r;
        } else if (c >= 2 && bit(c - 1, r, 1)) {
            put(trace::op_insert(p + r, p + c - 1));
            --c;
        } else {
            if (x[r - 1] != y[c - 1]) put(trace::op_replace(p + r - 1, p + c - 1));
            --r;
            --c;
        }
    }
    for (; r > 0; --r) put(trace::op_delete(p + r - 1, p));
    for (; c > 0; --c) put(trace::op_insert(p, p + c - 1));
    if (k != 0) throw std::logic_error("edit script shorter than its distance");
    return out;
}

}  // namespace algorithms
