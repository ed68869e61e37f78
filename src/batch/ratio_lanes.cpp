#include "batch/ratio_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SV_LANES_X86 1
#endif

namespace process {
namespace {

// Bytes laid out per step; longer choices take the scalar road.
inline constexpr size_t kMaxSteps = 256;

using Step = void (*)(const uint64_t* table, const uint8_t* steps, size_t n, uint64_t* S) noexcept;

void step_scalar(const uint64_t* table, const uint8_t* steps, size_t n, uint64_t* S) noexcept {
    uint64_t s[kLcsLanes];
    for (size_t l = 0; l < kLcsLanes; ++l) s[l] = ~uint64_t{0};
    for (size_t j = 0; j < n; ++j) {
        const uint8_t* b = steps + kLcsLanes * j;
#pragma GCC unroll 8
        for (size_t l = 0; l < kLcsLanes; ++l) {
            const uint64_t u = s[l] & table[b[l]];
            s[l] = (s[l] + u) | (s[l] - u);
        }
    }
    for (size_t l = 0; l < kLcsLanes; ++l) S[l] = s[l];
}

#ifdef SV_LANES_X86
__attribute__((target("avx2"))) void step_avx2(const uint64_t* table, const uint8_t* steps, size_t n,
                                                uint64_t* S) noexcept {
    const auto* t = reinterpret_cast<const long long*>(table);
    __m256i s0 = _mm256_set1_epi64x(-1), s1 = s0;
    for (size_t j = 0; j < n; ++j) {
        uint32_t w0, w1;
        std::memcpy(&w0, steps + kLcsLanes * j, 4);
        std::memcpy(&w1, steps + kLcsLanes * j + 4, 4);
        const __m256i x0 = _mm256_i64gather_epi64(t, _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(w0))), 8);
        const __m256i x1 = _mm256_i64gather_epi64(t, _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(w1))), 8);
        const __m256i u0 = _mm256_and_si256(s0, x0), u1 = _mm256_and_si256(s1, x1);
        s0 = _mm256_or_si256(_mm256_add_epi64(s0, u0), _mm256_sub_epi64(s0, u0));
        s1 = _mm256_or_si256(_mm256_add_epi64(s1, u1), _mm256_sub_epi64(s1, u1));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S), s0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S + 4), s1);
}

__attribute__((target("avx512f"))) void step_avx512(const uint64_t* table, const uint8_t* steps, size_t n,
                                                     uint64_t* S) noexcept {
    __m512i s = _mm512_set1_epi64(-1);
    for (size_t j = 0; j < n; ++j) {
        uint64_t w;
        std::memcpy(&w, steps + kLcsLanes * j, 8);
        const __m512i idx = _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<long long>(w)));
        const __m512i x = _mm512_i64gather_epi64(idx, table, 8);
        const __m512i u = _mm512_and_si512(s, x);
        s = _mm512_or_si512(_mm512_add_epi64(s, u), _mm512_sub_epi64(s, u));
    }
    _mm512_storeu_si512(S, s);
}
#endif

struct Choice {
    Step step;
    const char* kind;
};

Choice pick() noexcept {
#ifdef SV_LANES_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {step_avx512, "avx512"};
    if (__builtin_cpu_supports("avx2")) return {step_avx2, "avx2"};
#endif
    return {step_scalar, "scalar"};
}

const Choice& chosen() noexcept {
    static const Choice c = pick();
    return c;
}

}  // namespace

const char* lcs_lanes_kind() noexcept { return chosen().kind; }

namespace {
// Eight scalar chains over the choices' own bytes: no layout step. The
// recurrence is a chain of three dependent operations per byte; eight
// independent chains keep the processor's units busy meanwhile.
void chains(const uint64_t* table, const uint8_t* const* text, const size_t* len, uint64_t* S) noexcept {
    size_t lo = len[0], hi = len[0];
    for (size_t l = 1; l < kLcsLanes; ++l) {
        lo = std::min(lo, len[l]);
        hi = std::max(hi, len[l]);
    }
    const uint8_t* t[kLcsLanes];
    uint64_t s[kLcsLanes];
    for (size_t l = 0; l < kLcsLanes; ++l) {
        t[l] = text[l];
        s[l] = ~uint64_t{0};
    }
    for (size_t j = 0; j < lo; ++j) {
#pragma GCC unroll 8
        for (size_t l = 0; l < kLcsLanes; ++l) {
            const uint64_t u = s[l] & table[t[l][j]];
            s[l] = (s[l] + u) | (s[l] - u);
        }
    }
    for (size_t l = 0; l < kLcsLanes; ++l) {
        uint64_t x = s[l];
        for (size_t j = lo; j < len[l]; ++j) {
            const uint64_t u = x & table[t[l][j]];
            x = (x + u) | (x - u);
        }
        S[l] = x;
    }
}
}  // namespace

void lcs_lanes(const uint64_t* table, size_t m, uint8_t pad, const uint8_t* const* text, const size_t* len,
               uint64_t* out) noexcept {
    (void)pad;
    uint64_t S[kLcsLanes];
    chains(table, text, len, S);
    const uint64_t mask = m >= 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1;
    for (size_t l = 0; l < kLcsLanes; ++l) out[l] = static_cast<uint64_t>(std::popcount(~S[l] & mask));
}

}  // namespace process
