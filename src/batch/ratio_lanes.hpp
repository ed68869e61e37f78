// The bit-parallel LCS of one prepared query (at most 64 bytes) against
// several choices at once, one choice per 64-bit lane of a vector register.
//
// Each lane runs the plain single-word recurrence S = (S + (S & X)) | (S & ~X)
// over its own choice, X being the query's mask of the choice's next byte.
// The choices' bytes are first laid out side by side (step j holds byte j of
// every lane), and a lane whose choice has ended is fed a byte that the query
// does not hold: its mask is 0, which leaves S as it is. The lanes' answers
// are therefore exactly those of the one-at-a-time kernel.
//
// The step is written for AVX-512 (eight lanes, one gather of the eight
// masks), for AVX2 (two registers of four) and in plain code (eight scalar
// chains, which the processor overlaps); the widest the processor has is
// picked once, at the first call, so one build runs on any x86-64.
#pragma once
#include <cstddef>
#include <cstdint>

namespace process {

inline constexpr size_t kLcsLanes = 8;

// table: the query's 256 byte masks; m: its length (1 to 64); pad: a byte
// value whose mask is 0; text[l], len[l] for the kLcsLanes lanes (unused
// lanes: len 0). out[l]: the LCS of the query and lane l's text.
void lcs_lanes(const uint64_t* table, size_t m, uint8_t pad, const uint8_t* const* text, const size_t* len,
               uint64_t* out) noexcept;

// Which step is used: "avx512", "avx2" or "scalar".
const char* lcs_lanes_kind() noexcept;

}  // namespace process
