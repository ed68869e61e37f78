// Edit scripts of the Indel distance (insertions and deletions along one
// longest common subsequence) and of the Hamming distance.
//
// Indel: the forward pass is the bit-parallel LCS of lcs.hpp with the
// remainder x of s1 as the pattern. Its state after text position c is a
// column S_c of the LCS table T: bit a - 1 is clear exactly when
// T[a][c] = T[a - 1][c] + 1 (S_0 is all ones). Only the words of the
// diagonal band the traceback can reach are computed and kept
// (trace_band.hpp); the carry into the band's top word is 0, which is the
// row above it not growing, and a word entering at the bottom starts all
// ones, rows that do not grow either: both lower bounds of the LCS, that is
// upper bounds of the Indel distance.
//
// The walk back from (m, n) takes, in this order, a deletion when
// T[a][c] = T[a - 1][c], the matched pair when T[a][c - 1] = T[a - 1][c - 1]
// (the elements are then equal), and an insertion otherwise. In the
// returned order insertions therefore come before deletions at the same
// point. The records are filled in from the end of a list sized by the
// distance.
#pragma once
#include <algorithm>
#include <bit>
#include <span>
#include <stdexcept>
#include <vector>

#include "algorithms/lcs.hpp"
#include "algorithms/pattern_mask.hpp"
#include "algorithms/trace_band.hpp"
#include "parallel/stop.hpp"

namespace algorithms {
namespace trace {

template <class PM, Element T>
void lcs_columns_word(const PM& pm, std::span<const T> y, uint64_t* out) noexcept {
    uint64_t S = ~uint64_t{0};
    for (size_t j = 0; j < y.size(); ++j) {
        const uint64_t X = pm.get(y[j]);
        const uint64_t u = S & X;
        S = (S + u) | (S - u);
        out[j] = S;
    }
}

template <Element T>
void lcs_columns_multi(const PatternMaskMulti& pm, const Band& band, std::span<const T> y, uint64_t* out,
                       parallel::Stop& stop) {
    parallel::Ticker tick(stop, 64);
    std::vector<uint64_t> s(band.blocks(), ~uint64_t{0});
    const size_t stride = band.width();
    for (size_t j = 0; j < y.size(); ++j) {
        tick();
        const uint64_t* X = pm.get(y[j]);
        const size_t lo = band.first(j + 1), hi = band.last(j + 1);
        uint64_t carry = 0;
        uint64_t* col = out + j * stride;
        for (size_t w = lo; w <= hi; ++w) {
            const uint64_t S = s[w];
            const uint64_t u = S & X[w];
            unsigned long long sum;
            const bool c1 = __builtin_uaddll_overflow(S, u, &sum);
            const bool c2 = __builtin_uaddll_overflow(sum, carry, &sum);
            carry = c1 | c2;
            s[w] = sum | (S - u);
            col[w - lo] = s[w];
        }
    }
}

}  // namespace trace

// The Indel edit script from s1 to s2 (records in alignment order). The
// columns poll `stop` (parallel::Stopped when it stops the call).
template <Element T>
std::vector<Editop> indel_editops_trace(std::span<const T> s1, std::span<const T> s2,
                                        parallel::Stop& stop = parallel::Stop::never()) {
    const Affix<T> a = strip_affix(s1, s2);
    const std::span<const T> x = a.s1, y = a.s2;
    const size_t m = x.size(), n = y.size();
    const uint64_t p = a.prefix;
    if (m == 0) return trace::inserts_only(p, n);
    if (n == 0) return trace::deletes_only(p, m);

    // The band needs the distance first, when a band can save work (see
    // the Levenshtein trace); otherwise whole columns are kept and the LCS is
    // read off the last one (its clear bits).
    uint64_t d = trace::distance_for_band<false>(m, n, [&](uint64_t k) { return indel_distance(x, y, k); });
    const trace::Band band(m, n, d == kExceeded ? m + n : d);
    const size_t width = band.width();
    std::unique_ptr<uint64_t[]> cols = trace::column_store(n, width);
    if (m <= 64) {
        with_pattern64(x, [&](const auto& pm) { trace::lcs_columns_word(pm, y, cols.get()); });
    } else {
        const PatternMaskMulti pm(x);
        trace::lcs_columns_multi(pm, band, y, cols.get(), stop);
    }
    if (d == kExceeded) d = n - m + 2 * trace::column_count(&cols[(n - 1) * width], m, 1);
    // Bit a - 1 of S_c: set when T[a][c] = T[a - 1][c].
    auto same = [&](size_t c, size_t r) -> bool {
        if (c == 0) return true;
        const size_t w = (r - 1) / 64;
        return (cols[(c - 1) * width + (w - band.first(c))] >> ((r - 1) % 64)) & 1;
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
        if (same(c, r)) {
            put(trace::op_delete(p + r - 1, p + c));
            --r;
        } else if (same(c - 1, r)) {
            --r;
            --c;
        } else {
            put(trace::op_insert(p + r, p + c - 1));
            --c;
        }
    }
    for (; r > 0; --r) put(trace::op_delete(p + r - 1, p));
    for (; c > 0; --c) put(trace::op_insert(p, p + c - 1));
    if (k != 0) throw std::logic_error("edit script shorter than its distance");
    return out;
}

// The Hamming edit script: a replacement at every differing position of the
// common length, then the surplus of the longer input as deletions (s1
// longer) or insertions at the end.
template <Element T>
std::vector<Editop> hamming_editops_trace(std::span<const T> s1, std::span<const T> s2) {
    const size_t l1 = s1.size(), l2 = s2.size(), common = std::min(l1, l2);
    std::vector<Editop> out;
    size_t k = common_prefix(s1.data(), s2.data(), common);
    while (k < common) {
        out.push_back(trace::op_replace(k, k));
        ++k;
        k += common_prefix(s1.data() + k, s2.data() + k, common - k);
    }
    if (l2 < l1) {
        for (size_t i = l2; i < l1; ++i) out.push_back(trace::op_delete(i, l2));
    } else {
        for (size_t i = l1; i < l2; ++i) out.push_back(trace::op_insert(l1, i));
    }
    return out;
}

}  // namespace algorithms
