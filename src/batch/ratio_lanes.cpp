/*
 * Computes the bit-parallel LCS of one query of at most 64 bytes against eight choices at once. A
 * step variant, picked once from the processor's features, runs all eight lanes over the bytes
 * that every choice has; run_lanes then carries each lane alone over the rest of its choice and
 * counts the matched query positions. lcs_lanes always uses the picked variant, while lcs_lanes_as
 * runs a named one so that the variants can be checked against each other.
 */
#include "batch/ratio_lanes.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Without this, only the scalar variant is built and picked.
#define SV_LANES_X86 1
#endif

namespace process {
namespace {

// Every step variant runs the lanes together for the first `lo` bytes (the
// shortest choice's length) and returns the lanes' states; each lane then
// finishes its own choice alone.
using Together = void (*)(const uint64_t* table, const uint8_t* const* t, size_t lo, uint64_t* S) noexcept;

// Eight scalar chains: the recurrence is three dependent operations per
// byte, and eight independent chains keep the processor's units busy.
void together_scalar(const uint64_t* table, const uint8_t* const* t, size_t lo, uint64_t* S) noexcept {
    uint64_t s[kLcsLanes];
    const uint8_t* p[kLcsLanes];
    for (size_t l = 0; l < kLcsLanes; ++l) {
        // All ones: no query position is matched yet.
        s[l] = ~uint64_t{0};
        p[l] = t[l];
    }
    for (size_t j = 0; j < lo; ++j) {
#pragma GCC unroll 8
        for (size_t l = 0; l < kLcsLanes; ++l) {
            const uint64_t u = s[l] & table[p[l][j]];
            // S - u equals S & ~u, because every bit of u is also set in S and so nothing borrows.
            s[l] = (s[l] + u) | (s[l] - u);
        }
    }
    for (size_t l = 0; l < kLcsLanes; ++l) S[l] = s[l];
}

#ifdef SV_LANES_X86
// The masks are fetched with plain loads (a gather costs more on common
// processors) and the recurrence runs on the lanes of the registers.
__attribute__((target("avx2"))) void together_avx2(const uint64_t* table, const uint8_t* const* t, size_t lo,
                                                    uint64_t* S) noexcept {
    const uint8_t *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3], *t4 = t[4], *t5 = t[5], *t6 = t[6], *t7 = t[7];
    __m256i s0 = _mm256_set1_epi64x(-1), s1 = s0;
    for (size_t j = 0; j < lo; ++j) {
        // _mm256_set_epi64x takes the highest lane first, so t0 lands in lane 0, and the store
        // below puts lane l's state in S[l].
        const __m256i x0 = _mm256_set_epi64x(static_cast<long long>(table[t3[j]]), static_cast<long long>(table[t2[j]]),
                                             static_cast<long long>(table[t1[j]]), static_cast<long long>(table[t0[j]]));
        const __m256i x1 = _mm256_set_epi64x(static_cast<long long>(table[t7[j]]), static_cast<long long>(table[t6[j]]),
                                             static_cast<long long>(table[t5[j]]), static_cast<long long>(table[t4[j]]));
        const __m256i u0 = _mm256_and_si256(s0, x0), u1 = _mm256_and_si256(s1, x1);
        s0 = _mm256_or_si256(_mm256_add_epi64(s0, u0), _mm256_sub_epi64(s0, u0));
        s1 = _mm256_or_si256(_mm256_add_epi64(s1, u1), _mm256_sub_epi64(s1, u1));
    }
    // Unaligned stores, because S is a plain array on the caller's stack.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S), s0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S + 4), s1);
}

__attribute__((target("avx512f"))) void together_avx512(const uint64_t* table, const uint8_t* const* t, size_t lo,
                                                         uint64_t* S) noexcept {
    const uint8_t *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3], *t4 = t[4], *t5 = t[5], *t6 = t[6], *t7 = t[7];
    __m512i s = _mm512_set1_epi64(-1);
    for (size_t j = 0; j < lo; ++j) {
        // Highest lane first, as in the AVX2 variant, so that S[l] belongs to text[l].
        const __m512i x = _mm512_set_epi64(
            static_cast<long long>(table[t7[j]]), static_cast<long long>(table[t6[j]]),
            static_cast<long long>(table[t5[j]]), static_cast<long long>(table[t4[j]]),
            static_cast<long long>(table[t3[j]]), static_cast<long long>(table[t2[j]]),
            static_cast<long long>(table[t1[j]]), static_cast<long long>(table[t0[j]]));
        const __m512i u = _mm512_and_si512(s, x);
        s = _mm512_or_si512(_mm512_add_epi64(s, u), _mm512_sub_epi64(s, u));
    }
    _mm512_storeu_si512(S, s);
}
#endif

// kind is the name that lcs_lanes_kind reports and that lcs_lanes_as matches.
struct Variant {
    Together together;
    const char* kind;
};

Variant pick() noexcept {
#ifdef SV_LANES_X86
    // Readies the feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {together_avx512, "avx512"};
    if (__builtin_cpu_supports("avx2")) return {together_avx2, "avx2"};
#endif
    return {together_scalar, "scalar"};
}

const Variant& chosen() noexcept {
    // A function-local static, so pick runs once, at the first call, and the language makes that
    // first initialization thread-safe.
    static const Variant v = pick();
    return v;
}

}  // namespace

const char* lcs_lanes_kind() noexcept { return chosen().kind; }

namespace {
void run_lanes(Together together, const uint64_t* table, size_t m, const uint8_t* const* text, const size_t* len,
               uint64_t* out) noexcept {
    // If any lane has length 0, such as an unused lane, lo is 0 and every lane runs alone.
    size_t lo = len[0];
    for (size_t l = 1; l < kLcsLanes; ++l) lo = std::min(lo, len[l]);
    uint64_t S[kLcsLanes];
    together(table, text, lo, S);
    // Shifting a 64-bit one by 64 is undefined, so a full-width query takes all ones.
    const uint64_t mask = m >= 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1;
    for (size_t l = 0; l < kLcsLanes; ++l) {
        uint64_t s = S[l];
        const uint8_t* t = text[l];
        for (size_t j = lo; j < len[l]; ++j) {
            const uint64_t u = s & table[t[j]];
            s = (s + u) | (s - u);
        }
        // A cleared bit marks a matched query position; for example, with m = 3 and a state whose
        // low bits are 010, ~s & 0b111 = 0b101, which gives an LCS of 2.
        out[l] = static_cast<uint64_t>(std::popcount(~s & mask));
    }
}
}  // namespace

void lcs_lanes(const uint64_t* table, size_t m, const uint8_t* const* text, const size_t* len, uint64_t* out) noexcept {
    run_lanes(chosen().together, table, m, text, len, out);
}

// The features are checked on every call, and an unknown name also yields false.
bool lcs_lanes_as(const char* kind, const uint64_t* table, size_t m, const uint8_t* const* text, const size_t* len,
                  uint64_t* out) noexcept {
    const std::string_view k(kind);
    if (k == "scalar") {
        run_lanes(together_scalar, table, m, text, len, out);
        return true;
    }
#ifdef SV_LANES_X86
    __builtin_cpu_init();
    if (k == "avx2" && __builtin_cpu_supports("avx2")) {
        run_lanes(together_avx2, table, m, text, len, out);
        return true;
    }
    if (k == "avx512" && __builtin_cpu_supports("avx512f")) {
        run_lanes(together_avx512, table, m, text, len, out);
        return true;
    }
#endif
    return false;
}

}  // namespace process
