// Conversions between the three descriptions of an edit: an edit script
// (single operations), opcode runs and matching blocks, and the inverse of
// the first two.
//
// The cursor of a conversion is the pair (source position, destination
// position) it has reached. An operation moves it past itself by its tag
// step: "replace" moves both coordinates, "insert" the destination, "delete"
// the source; "equal" and unknown tags move nothing. Positions are unsigned
// 64-bit and all arithmetic on them is modulo 2^64.
//
// The scripts the kernels produce are sorted (every operation at or after
// the cursor left by the ones before it) and convert exactly. Other input is
// accepted wherever the walk still ends, and converted by the same rules;
// the two shapes that would make it run forever (an operation at or behind
// the cursor in both coordinates and strictly behind in one, and a run that
// ends before it starts) are reported as faults, and so is an expansion
// larger than the memory of the machine.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "distance/edits/records.hpp"

namespace distance::edits {

enum class [[nodiscard]] Fault : unsigned char {
    none,
    unsorted_script,  // an operation lies behind the cursor: ValueError
    reversed_run,     // a run to expand ends before it starts: ValueError
    too_large,        // the expansion cannot fit in memory: MemoryError
};

// The message that goes with a ValueError fault.
std::string_view fault_message(Fault fault) noexcept;

// The most records an expansion may produce: what the physical memory of
// the machine could hold. Checked before allocating, so an absurd run fails
// cleanly instead of exhausting memory or asking the allocator for terabytes.
uint64_t expansion_limit() noexcept;

// Appends a run, or extends the last run when it has the same tag (its
// starts stay; nothing checks that the new run begins where it ended).
void push_opcode(std::vector<Opcode>& runs, std::string_view tag, uint64_t src_start, uint64_t src_end,
                 uint64_t dest_start, uint64_t dest_end);

// Edit script to opcode runs: "equal" runs fill the gaps between operations
// and the tail up to the two lengths; consecutive operations of one tag that
// follow each other without a gap form one run. `out` is replaced.
Fault editops_to_opcodes(std::span<const Editop> ops, uint64_t src_len, uint64_t dest_len,
                         std::vector<Opcode>& out);

// Appends the single operations of one run to `out`. "equal" and unknown
// tags yield nothing; a "replace" run counts its source range only.
Fault expand_opcode(const Opcode& run, std::vector<Editop>& out);

// The single operations of all runs in order. `out` is replaced.
Fault opcodes_to_editops(std::span<const Opcode> runs, std::vector<Editop>& out);

// Rebuilds runs given by a user: gaps become "equal" runs, runs of one tag
// that follow each other merge, and an "equal" run pads the end.
std::vector<Opcode> normalize_opcodes(std::span<const Opcode> runs, uint64_t src_len, uint64_t dest_len);

// Matching blocks, each list closed by the block (src_len, dest_len, 0).
std::vector<MatchingBlock> editops_matching_blocks(std::span<const Editop> ops, uint64_t src_len,
                                                   uint64_t dest_len);
std::vector<MatchingBlock> opcodes_matching_blocks(std::span<const Opcode> runs, uint64_t src_len,
                                                   uint64_t dest_len);

// Inverses: "insert" and "delete" trade places, as do the two coordinates
// and the two lengths; the order stays.
Editops inverse(const Editops& script);
Opcodes inverse(const Opcodes& runs);

}  // namespace distance::edits
