/*
 * Checks that each dense similarity kernel, for every instruction set the CPU supports and both
 * sequentially and in parallel, reproduces the plain left-to-right float sum bit for bit.
 * reference_dot defines the score: the products over the shorter of the two rows, summed from
 * negative zero. random_rows builds ragged Rows, with end_row closing each one. Further tests pin
 * empty rows, NaNs and infinities to single cells, and compare cosines against dot divided by the
 * product of the two norm_or_one values.
 */
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid/dense.hpp"

namespace {

using search::dense::Isa;
using search::dense::Rows;

// The score as the contract states it, one pair at a time.
float reference_dot(const Rows& a, size_t i, const Rows& b, size_t j) {
    // Elements past the shorter row's length are ignored; for example, lengths 3 and 2 use only 2
    // products.
    const size_t m = std::min(a.length(i), b.length(j));
    // Starting from -0.0 makes an empty row score -0.0. Starting from +0.0 would turn it and any
    // all-negative-zero sum into +0.0.
    float s = -0.0f;
    for (size_t k = 0; k < m; ++k) {
        // volatile forces each product to be rounded to float and stored before the add, so the
        // compiler cannot fuse multiply and add or reorder the sum, either of which would change
        // the bits.
        volatile float p = a.row(i)[k] * b.row(j)[k];
        s = s + p;
    }
    return s;
}

// Comparing bit patterns tells -0.0 from +0.0, which operator== treats as equal. memcpy reads the
// bits without an aliasing cast.
uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}

// Row lengths are uniform in [min_len, max_len] and values are normal with standard deviation 3.
// end_row is called after each row's values are pushed.
Rows random_rows(std::mt19937& rng, size_t n, size_t min_len, size_t max_len) {
    std::uniform_int_distribution<size_t> len(min_len, max_len);
    std::normal_distribution<float> val(0.0f, 3.0f);
    Rows r;
    for (size_t i = 0; i < n; ++i) {
        const size_t l = len(rng);
        for (size_t k = 0; k < l; ++k) r.data.push_back(val(rng));
        r.end_row();
    }
    return r;
}

// Each test skips any entry that isa_supported rejects on the running machine.
const Isa kIsas[] = {Isa::baseline, Isa::avx2, Isa::avx512};

// Every variant, sequential and parallel, gives the reference's bits: for
// one shared length, for lengths that differ within a block, and for sizes
// that leave partial blocks and partial query tiles.
TEST(Dense, EveryVariantMatchesTheSequentialSumBitForBit) {
    std::mt19937 rng(7);
    struct Shape {
        size_t nq, nc, min_len, max_len;
    };
    for (const Shape& s : {Shape{1, 1, 0, 0}, Shape{3, 17, 5, 5}, Shape{13, 40, 33, 33}, Shape{9, 35, 0, 6},
                           Shape{70, 50, 24, 24}, Shape{5, 16, 3, 4}}) {
        const Rows a = random_rows(rng, s.nq, s.min_len, s.max_len);
        const Rows b = random_rows(rng, s.nc, s.min_len, s.max_len);
        for (Isa isa : kIsas) {
            if (!search::dense::isa_supported(isa)) continue;
            for (bool par : {false, true}) {
                // Prefilling with 123.0f makes any cell the kernel fails to write show up as a
                // mismatch.
                std::vector<float> out(s.nq * s.nc, 123.0f);
                search::dense::similarity_matrix(a, b, out, isa, par);
                for (size_t i = 0; i < s.nq; ++i)
                    for (size_t j = 0; j < s.nc; ++j)
                        ASSERT_EQ(bits(out[i * s.nc + j]), bits(reference_dot(a, i, b, j)))
                            << "isa " << int(isa) << " par " << par << " i " << i << " j " << j;
            }
        }
    }
}

TEST(Dense, EmptyRowsScoreNegativeZeroAndShorterLengthWins) {
    Rows a, b;
    a.end_row();                                // empty
    a.data = {1.0f, 2.0f, 3.0f}, a.end_row();   // length 3
    b.data = {4.0f, 5.0f}, b.end_row();         // length 2
    std::vector<float> out(2);
    // a has two rows and b one, so out[0] pairs the empty row with b and gets -0.0. out[1] is 1*4
    // + 2*5 = 14, with a's third value ignored.
    search::dense::similarity_matrix(a, b, out);
    EXPECT_EQ(bits(out[0]), bits(-0.0f));
    EXPECT_EQ(out[1], 14.0f);
}

// The query is (inf, 1). Candidate 3 starts with 0, giving inf*0 = NaN, and candidate 5 holds NaN.
// Every other cell is inf*1 + 1*2 = inf, so a NaN leaking into a neighbouring lane would fail.
TEST(Dense, InfinitiesAndNaNsStayInTheirLanes) {
    Rows a, b;
    a.data = {INFINITY, 1.0f};
    a.end_row();
    for (int j = 0; j < 20; ++j) {
        b.data.push_back(j == 3 ? 0.0f : 1.0f);
        b.data.push_back(j == 5 ? NAN : 2.0f);
        b.end_row();
    }
    for (Isa isa : kIsas) {
        if (!search::dense::isa_supported(isa)) continue;
        std::vector<float> out(20);
        search::dense::similarity_matrix(a, b, out, isa, false);
        for (int j = 0; j < 20; ++j) {
            if (j == 3 || j == 5)
                EXPECT_TRUE(std::isnan(out[j])) << j;
            else
                EXPECT_EQ(out[j], INFINITY) << j;
        }
    }
}

TEST(Dense, CosinesMatchTheScalarFormula) {
    std::mt19937 rng(11);
    const size_t dim = 37, n = 300;
    const Rows emb = random_rows(rng, n, dim, dim);
    std::vector<float> data = emb.data;
    // Row 5 is all zeros and the query is row 7.
    for (size_t k = 0; k < dim; ++k) data[5 * dim + k] = 0.0f;  // a zero vector takes the norm 1.0
    std::vector<float> q(data.begin() + 7 * dim, data.begin() + 8 * dim);
    const float qn = search::dense::norm_or_one(q.data(), dim);
    std::vector<uint64_t> rows;
    // 7919 is prime and does not divide 300, so the first 300 candidates visit every row once,
    // including rows 5 and 7. The later ones repeat rows.
    for (size_t c = 0; c < 2100; ++c) rows.push_back((c * 7919) % n);
    for (Isa isa : kIsas) {
        if (!search::dense::isa_supported(isa)) continue;
        // Both extremes of the threshold argument must give the same bits.
        for (size_t threshold : {size_t{0}, SIZE_MAX}) {
            std::vector<float> out(rows.size());
            search::dense::cosines(q.data(), qn, data.data(), dim, rows, out, isa, threshold);
            for (size_t c = 0; c < rows.size(); ++c) {
                const float* e = data.data() + rows[c] * dim;
                // Bit equality requires cosines to divide the same dot product by the same product
                // of norms, in the same order.
                const float want = search::dense::dot(q.data(), e, dim) / (qn * search::dense::norm_or_one(e, dim));
                ASSERT_EQ(bits(out[c]), bits(want)) << c;
            }
        }
    }
}

}  // namespace
