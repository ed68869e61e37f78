// Dense kernels. See dense.hpp for the summation order they keep.
//
// Layout. The corpus side is packed once per call into blocks of 16 rows:
// block r holds rows 16r .. 16r + 15 with entry k of all sixteen side by side
// (block[k * 16 + lane]). A block whose rows all have the same length L is
// scored by the vector kernel; a block with rows of different lengths (rare:
// callers almost always pass one dimension) is scored pair by pair with the
// scalar sum, which gives the same bits.
//
// Kernel. For a tile of Q query rows that share the length m they are summed
// over (min of the query's length and L), one pass over k = 0 .. m-1 loads
// the 16 corpus entries of index k once and advances Q x 16 sums:
//     acc[q][lane] = acc[q][lane] + block[k][lane] * a_q[k]
// a multiplication rounded to float, then an addition rounded to float
// (the build forbids contracting the two into a fused multiply-add). Q is as
// large as the registers allow (8 with AVX-512, 4 with AVX2, 2 otherwise), so
// that enough independent additions are in flight to hide their latency.
//
// Work split. Each worker takes whole groups of query rows; inside a group
// the loop runs block by block over the corpus, so a block (16 x L floats)
// stays in cache while every row of the group passes over it, and the corpus
// is streamed from memory once per group rather than once per row.
#include "hybrid/dense.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "parallel/pool.hpp"

namespace search::dense {
namespace {

constexpr size_t kLanes = 16;
constexpr size_t kMixed = SIZE_MAX;  // a block whose rows differ in length

typedef float V16 __attribute__((vector_size(64)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V4 __attribute__((vector_size(16)));

template <class V>
[[gnu::always_inline]] inline V load(const float* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline V negative_zeros() noexcept {
    V z = {};
    return -z;
}

struct Packed {
    std::vector<float> data;
    std::vector<size_t> start;   // per block: first float in `data`
    std::vector<size_t> length;  // per block: the common row length, or kMixed
};

Packed pack(const Rows& b) {
    Packed p;
    const size_t n = b.size();
    const size_t blocks = (n + kLanes - 1) / kLanes;
    p.start.resize(blocks);
    p.length.resize(blocks);
    size_t total = 0;
    for (size_t r = 0; r < blocks; ++r) {
        const size_t j0 = r * kLanes, c = std::min(kLanes, n - j0);
        size_t len = b.length(j0);
        for (size_t lane = 1; lane < c; ++lane)
            if (b.length(j0 + lane) != len) len = kMixed;
        p.start[r] = total;
        p.length[r] = len;
        if (len != kMixed) total += len * kLanes;
    }
    p.data.assign(total, 0.0f);
    for (size_t r = 0; r < blocks; ++r) {
        if (p.length[r] == kMixed) continue;
        const size_t j0 = r * kLanes, c = std::min(kLanes, n - j0), len = p.length[r];
        float* dst = p.data.data() + p.start[r];
        for (size_t lane = 0; lane < c; ++lane) {
            const float* src = b.row(j0 + lane);
            for (size_t k = 0; k < len; ++k) dst[k * kLanes + lane] = src[k];
        }
    }
    return p;
}

// Q query rows against one packed block, over the first m entries. The 16
// lanes are R vectors of the unit's native width V (one with AVX-512, two
// with AVX2, four otherwise), so that the Q x R sums stay in registers.
template <class V, int Q>
[[gnu::always_inline]] inline void tile(const float* const* aq, const float* block, size_t m, float (*out)[kLanes]) noexcept {
    constexpr int W = sizeof(V) / sizeof(float);
    constexpr int R = kLanes / W;
    V a[Q][R];
    for (int q = 0; q < Q; ++q)
        for (int r = 0; r < R; ++r) a[q][r] = negative_zeros<V>();
    for (size_t k = 0; k < m; ++k) {
        V bv[R];
        for (int r = 0; r < R; ++r) bv[r] = load<V>(block + k * kLanes + r * W);
        for (int q = 0; q < Q; ++q) {
            const float x = aq[q][k];
            for (int r = 0; r < R; ++r) a[q][r] = a[q][r] + bv[r] * x;
        }
    }
    for (int q = 0; q < Q; ++q)
        for (int r = 0; r < R; ++r) std::memcpy(out[q] + r * W, &a[q][r], sizeof(V));
}

template <class V, int Q>
[[gnu::always_inline]] inline void tile_upto(int q, const float* const* aq, const float* block, size_t m,
                                             float (*out)[kLanes]) noexcept {
    if constexpr (Q == 1) {
        tile<V, 1>(aq, block, m, out);
    } else {
        if (q == Q)
            tile<V, Q>(aq, block, m, out);
        else
            tile_upto<V, Q - 1>(q, aq, block, m, out);
    }
}

struct MatrixJob {
    const Rows* a;
    const Rows* b;
    const Packed* packed;
    float* out;
    size_t nc;
};

// Rows [begin, end) of the result.
template <class V, int QMax>
[[gnu::always_inline]] inline void matrix_rows(const MatrixJob& job, size_t begin, size_t end) noexcept {
    const Rows& a = *job.a;
    const Rows& b = *job.b;
    const size_t nc = job.nc;
    const size_t blocks = job.packed->start.size();
    for (size_t r = 0; r < blocks; ++r) {
        const size_t j0 = r * kLanes, c = std::min(kLanes, nc - j0);
        const size_t len = job.packed->length[r];
        if (len == kMixed) {
            for (size_t i = begin; i < end; ++i)
                for (size_t lane = 0; lane < c; ++lane) {
                    const size_t j = j0 + lane;
                    job.out[i * nc + j] = dot(a.row(i), b.row(j), std::min(a.length(i), b.length(j)));
                }
            continue;
        }
        const float* block = job.packed->data.data() + job.packed->start[r];
        size_t i = begin;
        while (i < end) {
            const size_t m = std::min(a.length(i), len);
            const float* aq[QMax];
            aq[0] = a.row(i);
            int q = 1;
            while (q < QMax && i + q < end && std::min(a.length(i + q), len) == m) {
                aq[q] = a.row(i + q);
                ++q;
            }
            float acc[QMax][kLanes];
            tile_upto<V, QMax>(q, aq, block, m, acc);
            for (int t = 0; t < q; ++t) std::memcpy(job.out + (i + t) * nc + j0, acc[t], c * sizeof(float));
            i += static_cast<size_t>(q);
        }
    }
}

__attribute__((target("avx512f"))) void matrix_rows_avx512(const MatrixJob& job, size_t begin, size_t end) {
    matrix_rows<V16, 8>(job, begin, end);
}
__attribute__((target("avx2"))) void matrix_rows_avx2(const MatrixJob& job, size_t begin, size_t end) {
    matrix_rows<V8, 4>(job, begin, end);
}
void matrix_rows_baseline(const MatrixJob& job, size_t begin, size_t end) { matrix_rows<V4, 2>(job, begin, end); }

// Dot products with q and sums of squares of 16 gathered rows, side by side.
template <class V>
[[gnu::always_inline]] inline void cosine_block(const float* q, const float* block, size_t dim, float* dots,
                                                float* squares) noexcept {
    constexpr int W = sizeof(V) / sizeof(float);
    constexpr int R = kLanes / W;
    V d[R], s[R];
    for (int r = 0; r < R; ++r) d[r] = s[r] = negative_zeros<V>();
    for (size_t k = 0; k < dim; ++k) {
        for (int r = 0; r < R; ++r) {
            const V e = load<V>(block + k * kLanes + r * W);
            d[r] = d[r] + e * q[k];
            s[r] = s[r] + e * e;
        }
    }
    for (int r = 0; r < R; ++r) {
        std::memcpy(dots + r * W, &d[r], sizeof(V));
        std::memcpy(squares + r * W, &s[r], sizeof(V));
    }
}

struct CosineJob {
    const float* q;
    float q_norm;
    const float* emb;
    size_t dim;
    const uint64_t* rows;
    float* out;
};

template <class V>
[[gnu::always_inline]] inline void cosine_range(const CosineJob& job, size_t begin, size_t end) {
    const size_t dim = job.dim;
    std::vector<float> block(dim * kLanes, 0.0f);
    for (size_t c0 = begin; c0 < end; c0 += kLanes) {
        const size_t c = std::min(kLanes, end - c0);
        for (size_t lane = 0; lane < c; ++lane) {
            const float* e = job.emb + job.rows[c0 + lane] * dim;
            for (size_t k = 0; k < dim; ++k) block[k * kLanes + lane] = e[k];
        }
        float d[kLanes], s[kLanes];
        cosine_block<V>(job.q, block.data(), dim, d, s);
        for (size_t lane = 0; lane < c; ++lane) {
            const float sum = s[lane];
            const float norm = sum > 0.0f ? std::sqrt(sum) : 1.0f;
            job.out[c0 + lane] = d[lane] / (job.q_norm * norm);
        }
    }
}

__attribute__((target("avx512f"))) void cosine_range_avx512(const CosineJob& job, size_t begin, size_t end) {
    cosine_range<V16>(job, begin, end);
}
__attribute__((target("avx2"))) void cosine_range_avx2(const CosineJob& job, size_t begin, size_t end) {
    cosine_range<V8>(job, begin, end);
}
void cosine_range_baseline(const CosineJob& job, size_t begin, size_t end) { cosine_range<V4>(job, begin, end); }

}  // namespace

bool isa_supported(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return __builtin_cpu_supports("avx512f");
        case Isa::avx2: return __builtin_cpu_supports("avx2");
        case Isa::baseline: return true;
    }
    return false;
}

Isa best_isa() noexcept {
    static const Isa best = isa_supported(Isa::avx512) ? Isa::avx512
                            : isa_supported(Isa::avx2) ? Isa::avx2
                                                       : Isa::baseline;
    return best;
}

float dot(const float* x, const float* y, size_t m) noexcept {
    float s = -0.0f;
    for (size_t k = 0; k < m; ++k) s = s + x[k] * y[k];
    return s;
}

float norm_or_one(const float* x, size_t m) noexcept {
    const float s = dot(x, x, m);
    return s > 0.0f ? std::sqrt(s) : 1.0f;
}

void similarity_matrix(const Rows& a, const Rows& b, std::span<float> out, Isa isa, bool parallel) {
    const size_t nq = a.size(), nc = b.size();
    if (nq == 0 || nc == 0) return;
    if (!isa_supported(isa)) isa = Isa::baseline;
    const Packed packed = pack(b);
    const MatrixJob job{&a, &b, &packed, out.data(), nc};
    auto run = [&](size_t begin, size_t end) {
        switch (isa) {
            case Isa::avx512: matrix_rows_avx512(job, begin, end); break;
            case Isa::avx2: matrix_rows_avx2(job, begin, end); break;
            case Isa::baseline: matrix_rows_baseline(job, begin, end); break;
        }
    };
    if (!parallel) {
        run(0, nq);
        return;
    }
    // Groups of up to 64 rows, but at least a few groups per worker so that
    // work stealing can even out the load.
    const size_t workers = parallel::num_threads();
    const size_t group = std::clamp<size_t>(nq / (4 * workers), 1, 64);
    parallel::for_range(nq, group, 0, run);
}

void cosines(const float* q, float q_norm, const float* emb, size_t dim, std::span<const uint64_t> rows,
             std::span<float> out, Isa isa, size_t threshold) {
    if (!isa_supported(isa)) isa = Isa::baseline;
    const CosineJob job{q, q_norm, emb, dim, rows.data(), out.data()};
    parallel::for_range(rows.size(), 256, threshold, [&](size_t begin, size_t end) {
        switch (isa) {
            case Isa::avx512: cosine_range_avx512(job, begin, end); break;
            case Isa::avx2: cosine_range_avx2(job, begin, end); break;
            case Isa::baseline: cosine_range_baseline(job, begin, end); break;
        }
    });
}

}  // namespace search::dense
