// The bit-parallel LCS of one prepared query (at most 64 bytes) against
// several choices at once, one choice per 64-bit lane of a vector register.
//
// Each lane runs the plain single-word recurrence S = (S + (S & X)) | (S & ~X)
// over its own choice, X being the query's mask of the choice's next byte:
// all lanes together up to the length of the shortest choice, then each lane
// alone to the end of its own. The lanes' answers are therefore exactly those
// of the one-at-a-time kernel.
//
// The joint part is written for AVX-512 (one register of eight lanes), for
// AVX2 (two registers of four) and in plain code (eight scalar chains, which
// the processor overlaps); the widest unit the processor has is picked once,
// at the first call, so one build runs on any x86-64. The masks are fetched
// with plain loads: laying the choices' bytes out for a gather cost more than
// the gather saved, on the processors measured.
#pragma once
#include <cstddef>
#include <cstdint>

namespace process {

inline constexpr size_t kLcsLanes = 8;

// table: the query's 256 byte masks; m: its length (1 to 64); text[l],
// len[l] for the kLcsLanes lanes (unused lanes: len 0). out[l]: the LCS of
// the query and lane l's text.
void lcs_lanes(const uint64_t* table, size_t m, const uint8_t* const* text, const size_t* len,
               uint64_t* out) noexcept;

// Which variant lcs_lanes uses: "avx512", "avx2" or "scalar".
const char* lcs_lanes_kind() noexcept;
// lcs_lanes with the named variant, for tests; false when this processor
// lacks it.
bool lcs_lanes_as(const char* kind, const uint64_t* table, size_t m, const uint8_t* const* text, const size_t* len,
                  uint64_t* out) noexcept;

}  // namespace process
