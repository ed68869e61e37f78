// Gotoh's affine-gap alignment cost. A gap of k elements costs
// open + k * extend, a substitution of unequal elements `kGotohMismatch`, a
// match nothing; all costs are unsigned integers (the callers use hundredths).
//
// Three tables in the textbook form, by rows i over s1 and columns j over s2:
//   D[i][j]  the best cost of aligning s1[:i] with s2[:j];
//   P[i][j]  the best cost of those alignments that end in a gap consuming
//            s1[i-1] (a vertical step);
//   Q[i][j]  the same for a gap consuming s2[j-1] (a horizontal step);
// with P[i][j] = min(P[i-1][j] + extend, D[i-1][j] + open + extend),
//      Q[i][j] = min(Q[i][j-1] + extend, D[i][j-1] + open + extend),
//      D[i][j] = min(D[i-1][j-1] + (equal ? 0 : mismatch), P[i][j], Q[i][j]),
// and the borders D[0][j] = open + extend * j, D[i][0] = open + extend * i,
// P[0][j] = 2 * open + extend * j, Q[i][0] = 2 * open + extend * i.
//
// Only the previous row of D and P is needed, and Q only to the left of the
// current cell: two rows of m + 1 cells and one running value, never a table
// of n * m.
//
// Costs may be anything up to 2^64 - 1, so sums can overflow. When the
// largest value the program can produce fits comfortably in 64 bits (the
// usual case) it runs on plain additions; otherwise every sum saturates at
// 2^64 - 1, so that a huge cost stays huge instead of wrapping into a small
// one.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/common.hpp"
#include "parallel/stop.hpp"

namespace algorithms {

inline constexpr uint64_t kGotohMismatch = 100;

struct GotohResult {
    uint64_t distance = 0;
    // The normaliser: the larger of the distance and the cheaper of two plain
    // alignments (substitute along the shorter input and bridge the length
    // difference with one gap; or delete all of s1 and insert all of s2).
    uint64_t maximum = 0;
};

namespace detail {

template <bool Saturate>
struct GotohArith {
    static uint64_t add(uint64_t a, uint64_t b) noexcept {
        if constexpr (Saturate) return sat_add(a, b);
        else return a + b;
    }
    static uint64_t mul(uint64_t a, uint64_t b) noexcept {
        if constexpr (Saturate) return sat_mul(a, b);
        else return a * b;
    }
};

template <bool Saturate, Element T>
uint64_t gotoh_dp(std::span<const T> s1, std::span<const T> s2, uint64_t open, uint64_t extend,
                  parallel::Stop& stop = parallel::Stop::never()) {
    using A = GotohArith<Saturate>;
    const size_t n = s1.size(), m = s2.size();
    std::vector<uint64_t> d(m + 1), p(m + 1);
    d[0] = 0;
    for (size_t j = 1; j <= m; ++j) d[j] = A::add(open, A::mul(extend, j));
    const uint64_t open2 = A::add(open, open);
    for (size_t j = 0; j <= m; ++j) p[j] = A::add(open2, A::mul(extend, j));
    const uint64_t open_extend = A::add(open, extend);
    const T* b = s2.data();
    uint64_t* dr = d.data();
    uint64_t* pr = p.data();
    // The table of two long texts takes seconds: polled every few
    // microseconds of rows.
    parallel::Ticker tick(stop, ticks_per_check(m + 1));
    for (size_t i = 1; i <= n; ++i) {
        tick();
        const T c = s1[i - 1];
        uint64_t diag = dr[0];
        uint64_t left = A::add(open, A::mul(extend, i));
        uint64_t q = A::add(open2, A::mul(extend, i));
        dr[0] = left;
        for (size_t j = 1; j <= m; ++j) {
            const uint64_t up = dr[j];
            const uint64_t pv = std::min(A::add(pr[j], extend), A::add(up, open_extend));
            q = std::min(A::add(q, extend), A::add(left, open_extend));
            const uint64_t sub = c == b[j - 1] ? diag : A::add(diag, kGotohMismatch);
            const uint64_t v = std::min(sub, std::min(pv, q));
            pr[j] = pv;
            diag = up;
            dr[j] = left = v;
        }
    }
    return dr[m];
}

}  // namespace detail

// The Gotoh distance of s1 and s2 with its normaliser. Throws
// parallel::Stopped when `stop` ends the call.
template <Element T>
GotohResult gotoh(std::span<const T> s1, std::span<const T> s2, uint64_t open, uint64_t extend,
                  parallel::Stop& stop = parallel::Stop::never()) {
    const uint64_t n = s1.size(), m = s2.size();
    GotohResult r;
    if (n == 0 && m == 0) return r;
    if (n == 0 || m == 0) {
        r.distance = r.maximum = sat_add(open, sat_mul(extend, n + m));
        return r;
    }
    // Every value of the program is at most 3 * open + (extend + mismatch) *
    // (n + m + 1); below 2^63 plain additions cannot overflow.
    const uint64_t bound = sat_add(sat_mul(open, 3), sat_mul(sat_add(extend, kGotohMismatch), sat_add(n + m, 1)));
    r.distance = bound < (uint64_t{1} << 63) ? detail::gotoh_dp<false>(s1, s2, open, extend, stop)
                                             : detail::gotoh_dp<true>(s1, s2, open, extend, stop);
    const uint64_t diff = abs_diff(n, m);
    const uint64_t a = sat_add(sat_mul(kGotohMismatch, std::min(n, m)), diff > 0 ? sat_add(open, sat_mul(extend, diff)) : 0);
    const uint64_t b = sat_add(sat_mul(open, 2), sat_mul(extend, sat_add(n, m)));
    r.maximum = std::max(r.distance, std::min(a, b));
    return r;
}

}  // namespace algorithms
