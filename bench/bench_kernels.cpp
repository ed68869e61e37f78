// Google Benchmark cases of the edit-distance kernels at the lengths where
// their structure changes: 8 (one short word), 64 (one full word), 65 (two
// words), 300 (a few words, the band matters) and 5,000 (long texts).
//
// Each length runs on two kinds of pairs: unrelated random texts and near
// copies (about 10% of the positions edited), for the byte, code-point and
// 64-bit element widths. The data is generated once per process from fixed
// seeds.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "algorithms/indel_trace.hpp"
#include "algorithms/jaro.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/levenshtein.hpp"
#include "algorithms/levenshtein_trace.hpp"
#include "algorithms/osa.hpp"
#include "algorithms/partial_ratio.hpp"
#include "algorithms/score_order.hpp"

namespace {

// Draws each element from 26 symbols with one rng() call per element, whatever the width: bytes
// are 'a' to 'z', 4-byte values are 'a' to 't' plus six values from 0x3054 up, and 8-byte values
// are (s + 1) times an odd constant, which stays distinct modulo 2^64. Every width therefore sees
// the same symbol pattern from the same seed.
template <class T>
std::vector<T> random_seq(std::mt19937_64& rng, size_t n) {
    std::vector<T> v(n);
    for (auto& x : v) {
        uint64_t s = rng() % 26;
        if constexpr (sizeof(T) == 1) x = T('a' + s);
        else if constexpr (sizeof(T) == 4) x = T(s < 20 ? 'a' + s : 0x3040 + s);  // some kana
        else x = T(0x9E3779B97F4A7C15ull * (s + 1));                         // hashed items
    }
    return v;
}

// Makes size / 10 + 1 edits (a length of 64 gives 7), each a replace, insert or delete at a
// position in [0, size]. A replace or delete that lands at size changes nothing, so fewer edits
// may take effect. The length of b can differ from a's.
template <class T>
std::vector<T> near_copy(std::mt19937_64& rng, std::vector<T> v) {
    size_t edits = v.size() / 10 + 1;
    // All replacement elements are drawn before the loop, so rng() is called in the same order for
    // every width.
    auto fresh = random_seq<T>(rng, edits);
    for (size_t e = 0; e < edits; ++e) {
        size_t at = rng() % (v.size() + 1);
        switch (rng() % 3) {
            case 0:
                if (at < v.size()) v[at] = fresh[e];
                break;
            case 1: v.insert(v.begin() + static_cast<ptrdiff_t>(at), fresh[e]); break;
            default:
                if (at < v.size()) v.erase(v.begin() + static_cast<ptrdiff_t>(at));
        }
    }
    return v;
}

// a[i] and b[i] form pair i; both vectors always have the same count.
template <class T>
struct Pairs {
    std::vector<std::vector<T>> a, b;
};

// 64 pairs per (length, kind): enough to defeat branch-predictor memorising.
template <class T>
const Pairs<T>& pairs(size_t len, bool near) {
    // One cache for each element type, keyed by (length, near). std::map never moves its nodes on
    // insert, so references handed out earlier stay valid.
    static std::map<std::pair<size_t, bool>, Pairs<T>> cache;
    auto key = std::make_pair(len, near);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    // The seed is distinct for each (length, near): length 64 with near copies gives 129. The seed
    // does not depend on T, so the widths get the same pairs up to relabelling.
    std::mt19937_64 rng(len * 2 + near);
    Pairs<T> p;
    // Lengths of 5,000 and above get 4 pairs instead of 64.
    size_t count = len >= 5000 ? 4 : 64;
    for (size_t i = 0; i < count; ++i) {
        p.a.push_back(random_seq<T>(rng, len));
        p.b.push_back(near ? near_copy(rng, p.a.back()) : random_seq<T>(rng, len));
    }
    return cache.emplace(key, std::move(p)).first->second;
}

// Feeds one pair per iteration, cycling through the pairs in order. DoNotOptimize keeps the
// kernel's result from being discarded. Each item counts one compared pair.
template <class T, class F>
void run_pairs(benchmark::State& state, F&& f) {
    const auto& p = pairs<T>(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(std::span<const T>(p.a[i]), std::span<const T>(p.b[i])));
        // Wraps to 0 after the last pair: with 64 pairs, i runs 0..63 and then 0 again.
        i = i + 1 == p.a.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

template <class T>
void BM_levenshtein(benchmark::State& state) {
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::levenshtein(a, b); });
}
template <class T>
void BM_levenshtein_cutoff(benchmark::State& state) {
    // A cutoff of a fifth of the length: most random pairs are cut early.
    const uint64_t k = static_cast<uint64_t>(state.range(0)) / 5;
    // With k = length / 5, a length of 300 gives a cutoff of 60 and a length of 8 gives 1.
    run_pairs<T>(state, [k](auto a, auto b) { return algorithms::levenshtein(a, b, {}, k); });
}
template <class T>
void BM_levenshtein_weighted(benchmark::State& state) {
    // Passes explicit costs {1, 2, 3} instead of the default weights.
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::levenshtein(a, b, {1, 2, 3}); });
}
template <class T>
void BM_indel(benchmark::State& state) {
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::indel_distance(a, b); });
}
template <class T>
void BM_indel_cutoff(benchmark::State& state) {
    // Uses the same fifth-of-length cutoff as the Levenshtein cutoff case, so 300 gives 60.
    const uint64_t k = static_cast<uint64_t>(state.range(0)) / 5;
    run_pairs<T>(state, [k](auto a, auto b) { return algorithms::indel_distance(a, b, k); });
}
template <class T>
void BM_lcs_seq_similarity(benchmark::State& state) {
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::lcs_seq_similarity(a, b); });
}
template <class T>
void BM_osa(benchmark::State& state) {
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::osa_distance(a, b); });
}
template <class T>
void BM_jaro(benchmark::State& state) {
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::jaro(a, b); });
}

// Edit scripts: the forward pass, the stored band and the walk back.
template <class T>
void BM_levenshtein_editops(benchmark::State& state) {
    // Only the script's length is returned, but the whole script is still built.
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::levenshtein_editops_trace(a, b).size(); });
}
template <class T>
void BM_indel_editops(benchmark::State& state) {
    run_pairs<T>(state, [](auto a, auto b) { return algorithms::indel_editops_trace(a, b).size(); });
}

// Builds the pattern mask once, from the first pair's a, before timing starts. Only b changes from
// one iteration to the next, so the mask build is not part of the measured time.
void BM_lcs_from_pm64(benchmark::State& state) {
    const auto& p = pairs<uint8_t>(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    // Takes at most 64 elements: length 300 uses the first 64, length 8 uses all 8.
    const size_t n = std::min<size_t>(64, p.a[0].size());
    algorithms::PatternMask64 pm(std::span<const uint8_t>(p.a[0].data(), n));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(algorithms::lcs_from_pm64(pm, n, p.b[i]));
        i = i + 1 == p.a.size() ? 0 : i + 1;
    }
}

void BM_partial_ratio(benchmark::State& state) {
    // Needle: the first (up to 64) bytes of a; haystack: b.
    const auto& p = pairs<uint8_t>(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    size_t i = 0;
    for (auto _ : state) {
        const auto& a = p.a[i];
        // The needle is min(size, 64) / 2 bytes: 4 at length 8, and 32 at 64 and above.
        std::span<const uint8_t> needle(a.data(), std::min<size_t>(a.size(), 64) / 2);
        benchmark::DoNotOptimize(algorithms::partial_ratio_ascii_fast(needle, p.b[i]));
        i = i + 1 == p.a.size() ? 0 : i + 1;
    }
}

// The scores come from a fixed seed and take only 1,000 values (0.0 to 99.9 in steps of 0.1). Any
// count above 1,000 must therefore contain ties.
void BM_sort_by_score_desc(benchmark::State& state) {
    std::mt19937_64 rng(5);
    std::vector<algorithms::ScoredIndex> base(static_cast<size_t>(state.range(0)));
    // A draw of 537 gives a score of 53.7.
    for (size_t i = 0; i < base.size(); ++i) base[i] = {i, double(rng() % 1000) / 10.0};
    std::vector<algorithms::ScoredIndex> work;
    for (auto _ : state) {
        // The copy back from base runs inside the timed loop, so each iteration sorts unsorted
        // input.
        work = base;
        algorithms::sort_by_score_desc(work);
        benchmark::DoNotOptimize(work.data());
    }
}

// Registers 10 runs, each of the five lengths once with unrelated pairs (near 0) and once with
// near copies (near 1).
void lengths(benchmark::internal::Benchmark* b) {
    for (int64_t len : {8, 64, 65, 300, 5000})
        for (int64_t near : {0, 1}) b->Args({len, near});
    b->ArgNames({"len", "near"});
}

}  // namespace

BENCHMARK(BM_levenshtein<uint8_t>)->Apply(lengths);
BENCHMARK(BM_levenshtein<uint32_t>)->Apply(lengths);
BENCHMARK(BM_levenshtein<uint64_t>)->Apply(lengths);
BENCHMARK(BM_levenshtein_cutoff<uint8_t>)->Apply(lengths);
BENCHMARK(BM_levenshtein_weighted<uint8_t>)->Apply(lengths);
BENCHMARK(BM_indel<uint8_t>)->Apply(lengths);
BENCHMARK(BM_indel<uint32_t>)->Apply(lengths);
BENCHMARK(BM_indel<uint64_t>)->Apply(lengths);
BENCHMARK(BM_indel_cutoff<uint8_t>)->Apply(lengths);
BENCHMARK(BM_lcs_seq_similarity<uint8_t>)->Apply(lengths);
BENCHMARK(BM_osa<uint8_t>)->Apply(lengths);
BENCHMARK(BM_jaro<uint8_t>)->Apply(lengths);
BENCHMARK(BM_levenshtein_editops<uint8_t>)->Apply(lengths);
BENCHMARK(BM_levenshtein_editops<uint32_t>)->Apply(lengths);
BENCHMARK(BM_indel_editops<uint8_t>)->Apply(lengths);
BENCHMARK(BM_indel_editops<uint32_t>)->Apply(lengths);
BENCHMARK(BM_lcs_from_pm64)->Apply(lengths);
BENCHMARK(BM_partial_ratio)->Apply(lengths);
// Takes only a count of entries, with no near flag.
BENCHMARK(BM_sort_by_score_desc)->Arg(8)->Arg(20)->Arg(64)->Arg(300)->Arg(5000);
BENCHMARK_MAIN();
