// Google Benchmark cases of the search area's kernels, without the Python
// conversions around them:
// - the dot-product matrix of cosine_similarity_matrix (1,000 x 384 by
//   20,000 x 384) for each vector variant, on one thread and on the pool;
// - filter evaluation over 1,000,000 five-field metadata documents, on one
//   thread and on the pool.
// Compare the matrix with `bench/hybrid.py cosine`, whose "numpy matmul
// alone" column is the same product through OpenBLAS.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "hybrid/dense.hpp"
#include "hybrid/filter.hpp"

namespace {

using search::dense::Isa;
using search::dense::Rows;

// Draws n rows of dim standard-normal floats from a fixed seed. offset[i] receives (i + 1) * dim,
// the end of row i: with dim 384 that is 384, 768 and so on.
Rows random_rows(size_t n, size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> val(0.0f, 1.0f);
    Rows r;
    r.data.resize(n * dim);
    for (float& x : r.data) x = val(rng);
    for (size_t i = 0; i < n; ++i) r.offset.push_back((i + 1) * dim);
    return r;
}

void BM_SimilarityMatrix(benchmark::State& state) {
    // An argument of 0, 1 or 2 is cast straight to the Isa enum. Variants the machine cannot run
    // are reported as skipped rather than timed.
    const auto isa = static_cast<Isa>(state.range(0));
    const bool parallel = state.range(1) != 0;
    if (!search::dense::isa_supported(isa)) {
        state.SkipWithError("not supported here");
        return;
    }
    // The static inputs are built once and shared by every argument set.
    static const Rows a = random_rows(1000, 384, 1);
    static const Rows b = random_rows(20000, 384, 2);
    // Holds one float per row pair, 1,000 × 20,000 = 20,000,000 floats.
    std::vector<float> out(a.size() * b.size());
    for (auto _ : state) {
        search::dense::similarity_matrix(a, b, out, isa, parallel);
        benchmark::DoNotOptimize(out.data());
    }
    // Each iteration does 1,000 × 20,000 × 384 = 7.68e9 products. The rate flag multiplies this by
    // the iteration count and divides by the elapsed time.
    state.counters["products/s"] = benchmark::Counter(1000.0 * 20000 * 384, benchmark::Counter::kIsIterationInvariantRate);
}
// Runs variants 0, 1 and 2 on one thread, plus variant 2 on the pool. Real time is used because
// CPU time of the main thread would leave out the pool's work.
BENCHMARK(BM_SimilarityMatrix)
    ->ArgNames({"isa", "parallel"})
    ->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({2, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

struct Docs {
    search::json::Store store{true};
    std::vector<uint64_t> roots;
};

// Built once per process. Each document has an id, one of seven categories, a price from 0 to
// 499.99, in_stock true for 7 of 10 draws, and a rating from 1 to 5. Parse results are not
// checked, and finish runs only after all parses.
const Docs& million_docs() {
    static const Docs docs = [] {
        Docs d;
        std::mt19937 rng(3);
        const char* cats[] = {"books", "music", "garden", "toys", "tools", "food", "sport"};
        std::string error;
        for (int i = 0; i < 1000000; ++i) {
            const std::string text = "{\"id\":" + std::to_string(i) + ",\"category\":\"" + cats[rng() % 7] +
                                     "\",\"price\":" + std::to_string(rng() % 50000 / 100.0) +
                                     ",\"in_stock\":" + (rng() % 10 < 7 ? "true" : "false") +
                                     ",\"rating\":" + std::to_string(rng() % 5 + 1) + "}";
            uint64_t root = 0;
            d.store.parse(text, root, error);
            d.roots.push_back(root);
        }
        d.store.finish();
        return d;
    }();
    return docs;
}

void BM_FilterMask(benchmark::State& state) {
    const char* texts[] = {
        R"(["range","price",10,100])",
        R"(["and",["or",["comparison","category","=","books"],["in","category",["music","toys"]]],)"
        R"(["and",["comparison","in_stock","=",true],["comparison","rating",">=",3]]])",
    };
    search::Filter f;
    std::string error;
    // The argument indexes texts: 0 is the price range, 1 is the nested and/or filter.
    search::parse_filter(texts[state.range(0)], f, error);
    const Docs& d = million_docs();
    std::vector<uint8_t> mask(d.roots.size());
    // 0 for the pool run and SIZE_MAX for the one-thread run.
    const size_t parallel_from = state.range(1) ? 0 : SIZE_MAX;
    for (auto _ : state) {
        search::evaluate_mask(*f.root, d.store, d.roots, mask, parallel_from);
        benchmark::DoNotOptimize(mask.data());
    }
    // Each iteration evaluates 1e6 documents.
    state.counters["docs/s"] = benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FilterMask)
    ->ArgNames({"filter", "parallel"})
    ->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
