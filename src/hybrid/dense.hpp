// Dense vectors: rows of 32-bit floats in one block, and the two scores
// computed over them, the dot-product matrix of `cosine_similarity_matrix`
// and the cosine of the hybrid index's dense ranking.
//
// Every score is specified to the bit: a plain sum of products, accumulated
// from -0.0 in index order, each product and each sum rounded to a 32-bit
// float. That order rules out the reordered, fused arithmetic a BLAS uses
// (blocked partial sums, fused multiply-add), so the kernels vectorise across
// documents instead of inside one dot product: sixteen corpus vectors are
// laid side by side ("transposed" into a block of 16 lanes), and one vector
// instruction advances sixteen independent sums by one index each. Every lane
// performs exactly the scalar sequence of operations, so the result does not
// depend on the vector width, on the lanes a vector lands in, or on the
// number of workers.
//
// The vector width is chosen at run time (AVX-512, AVX2 or the baseline
// x86-64 instructions), so one build runs on any x86-64 machine; each
// variant can also be chosen explicitly, which the tests do to compare them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace search::dense {

// Rows of possibly different lengths in one contiguous block: row i is
// data[offset[i], offset[i + 1]).
struct Rows {
    std::vector<float> data;
    std::vector<size_t> offset{0};

    size_t size() const noexcept { return offset.size() - 1; }
    size_t length(size_t i) const noexcept { return offset[i + 1] - offset[i]; }
    const float* row(size_t i) const noexcept { return data.data() + offset[i]; }
    void end_row() { offset.push_back(data.size()); }
};

enum class Isa { baseline, avx2, avx512 };

// The widest variant this machine runs.
Isa best_isa() noexcept;
bool isa_supported(Isa isa) noexcept;

// The sum of x[k] * y[k] for k < m, from -0.0, in 32-bit floats.
float dot(const float* x, const float* y, size_t m) noexcept;

// Scores every row of `a` against every row of `b` over the shorter of the
// two lengths; out[i * b.size() + j] is the score of a[i] against b[j].
// `out` holds a.size() * b.size() floats. Rows of `a` are split among the
// workers of the pool when `parallel` is set.
void similarity_matrix(const Rows& a, const Rows& b, std::span<float> out, Isa isa, bool parallel = true);
inline void similarity_matrix(const Rows& a, const Rows& b, std::span<float> out) {
    similarity_matrix(a, b, out, best_isa(), true);
}

// Euclidean norm as the hybrid index uses it: the 32-bit square root of the
// sum of squares (accumulated like a dot product), or 1.0 when that sum is
// not above 0.
float norm_or_one(const float* x, size_t m) noexcept;

// Cosines of the query `q` (length `dim`, norm `q_norm`) against the
// embeddings `emb` (row r at emb + r * dim) of the rows named by `rows`:
// out[c] = dot(q, e) / (q_norm * norm_or_one(e)) for e the embedding of
// rows[c]. Candidates are split among the workers above `threshold`.
void cosines(const float* q, float q_norm, const float* emb, size_t dim, std::span<const uint64_t> rows,
             std::span<float> out, Isa isa, size_t threshold);

}  // namespace search::dense
