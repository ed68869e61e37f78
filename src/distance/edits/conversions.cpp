/*
 * Converts edit scripts between single operations (Editop) and runs (Opcode), and derives matching
 * blocks and inverses from either form. A Cursor walks the source and destination positions
 * together: `step` moves it by one operation of a tag, and the run-building and gap-filling code
 * compares positions against it to decide where runs end and where "equal" padding goes. Turning
 * runs into single operations is bounded by `expansion_limit`, which is computed once from
 * physical memory and the vector's maximum size. Problems come back as `Fault` values, with text
 * from `fault_message`. The two whole-script conversions clear their output first, while
 * `expand_opcode` appends to what is already there.
 */
#include "distance/edits/conversions.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace distance::edits {
namespace {

struct Cursor {
    // `s` and `d` are the current positions in the source and the destination.
    uint64_t s = 0;
    uint64_t d = 0;
};

// A replace consumes one element of each sequence, an insert only a destination element, and a
// delete only a source element. "equal" and unknown tags leave the cursor where it is.
void step(TagKind kind, Cursor& c) noexcept {
    switch (kind) {
        case TagKind::replace:
            ++c.s;
            ++c.d;
            break;
        case TagKind::insert:
            ++c.d;
            break;
        case TagKind::del:
            ++c.s;
            break;
        case TagKind::equal:
        case TagKind::other:
            break;
    }
}

// The number of operations a run expands to, or a fault for a run whose
// counted range ends before it starts (counting up to such an end would
// wrap around 2^64).
Fault expansion_size(const Opcode& run, uint64_t& count) noexcept {
    uint64_t start = 0, end = 0;
    switch (tag_kind(run.tag)) {
        case TagKind::insert:
            start = run.dest_start;
            end = run.dest_end;
            break;
        case TagKind::del:
        case TagKind::replace:
            start = run.src_start;
            end = run.src_end;
            break;
        // "equal" and unknown tags expand to no operations at all.
        case TagKind::equal:
        case TagKind::other:
            count = 0;
            return Fault::none;
    }
    if (end < start) return Fault::reversed_run;
    count = end - start;
    return Fault::none;
}

// Appends a run already known to be well formed, `count` operations long.
void expand_checked(const Opcode& run, uint64_t count, std::vector<Editop>& out) {
    switch (tag_kind(run.tag)) {
        case TagKind::insert:
            for (uint64_t k = 0; k < count; ++k)
                out.push_back(Editop{std::string(tag_insert), run.src_start, run.dest_start + k});
            break;
        case TagKind::del:
            for (uint64_t k = 0; k < count; ++k)
                out.push_back(Editop{std::string(tag_delete), run.src_start + k, run.dest_start});
            break;
        case TagKind::replace:
            // The destination position follows the source one; dest_end is
            // not consulted, and a start near 2^64 wraps like every position.
            for (uint64_t k = 0; k < count; ++k)
                out.push_back(Editop{std::string(tag_replace), run.src_start + k, run.dest_start + k});
            break;
        case TagKind::equal:
        case TagKind::other:
            break;
    }
}

void grow_for(std::vector<Editop>& out, uint64_t extra) {
    // The cast is valid because callers have already checked `extra` against expansion_limit.
    // Capacity at least doubles, so repeated expand_opcode calls stay amortised linear.
    const size_t need = out.size() + static_cast<size_t>(extra);
    if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
}

// The function returns a reference to `ins` or `del`, so those strings must outlive the copy the
// caller makes. Tags other than insert and delete come back unchanged.
const std::string& swapped_tag(const std::string& tag, const std::string& ins, const std::string& del) {
    switch (tag_kind(tag)) {
        case TagKind::insert:
            return del;
        case TagKind::del:
            return ins;
        default:
            return tag;
    }
}

}  // namespace

std::string_view fault_message(Fault fault) noexcept {
    switch (fault) {
        case Fault::unsorted_script:
            return "edit operations must be in ascending order without repeats";
        case Fault::reversed_run:
            return "opcode range ends before it starts";
        case Fault::too_large:
            return "expansion too large for memory";
        case Fault::none:
            break;
    }
    return "";
}

uint64_t expansion_limit() noexcept {
    // The limit is computed once, on first call, by C++ static-local initialisation.
    static const uint64_t limit = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        uint64_t bytes = std::numeric_limits<uint64_t>::max();
        if (pages > 0 && page_size > 0) {
            const uint64_t p = static_cast<uint64_t>(pages), z = static_cast<uint64_t>(page_size);
            // This guards the multiplication: if pages times page size would pass 2^64, the byte
            // count stays at the maximum. If sysconf fails, only the vector's max_size bounds the
            // limit.
            bytes = p > bytes / z ? bytes : p * z;
        }
        const uint64_t by_memory = bytes / sizeof(Editop);
        const uint64_t by_vector = std::vector<Editop>().max_size();
        return std::min(by_memory, by_vector);
    }();
    return limit;
}

// A run with the same tag as the last one extends it, taking over the new ends without checking
// that the two are contiguous.
void push_opcode(std::vector<Opcode>& runs, std::string_view tag, uint64_t src_start, uint64_t src_end,
                 uint64_t dest_start, uint64_t dest_end) {
    if (!runs.empty() && runs.back().tag == tag) {
        runs.back().src_end = src_end;
        runs.back().dest_end = dest_end;
        return;
    }
    runs.push_back(Opcode{std::string(tag), src_start, src_end, dest_start, dest_end});
}

Fault editops_to_opcodes(std::span<const Editop> ops, uint64_t src_len, uint64_t dest_len,
                         std::vector<Opcode>& out) {
    // Example: ops [delete(1, 1)] with src_len 3 and dest_len 2 give equal(0, 1, 0, 1), delete(1,
    // 2, 1, 1) and equal(2, 3, 1, 2).
    out.clear();
    Cursor c;
    size_t i = 0;
    while (i < ops.size()) {
        const Editop& first = ops[i];
        if (c.s < first.src_pos || c.d < first.dest_pos) {
            // Never merged: a gap always ends a run of "equal" operations
            // that a user may have put into the script.
            out.push_back(Opcode{std::string(tag_equal), c.s, first.src_pos, c.d, first.dest_pos});
            c = {first.src_pos, first.dest_pos};
        }
        const std::string& tag = first.tag;
        const TagKind kind = tag_kind(tag);
        const Cursor start = c;
        const size_t run_begin = i;
        // A run grows while the next operation has the same tag and sits exactly at the cursor,
        // which step has just advanced.
        while (i < ops.size() && ops[i].tag == tag && ops[i].src_pos == c.s && ops[i].dest_pos == c.d) {
            step(kind, c);
            ++i;
        }
        // After the gap above the operation lies at the cursor unless it is
        // behind it, which the loop can never get past.
        if (i == run_begin) return Fault::unsorted_script;
        // A run that starts exactly where the last output run of the same tag ended is joined onto
        // it instead of being added separately.
        if (!out.empty() && out.back().tag == tag && out.back().src_end == start.s && out.back().dest_end == start.d) {
            out.back().src_end = c.s;
            out.back().dest_end = c.d;
        } else {
            out.push_back(Opcode{tag, start.s, c.s, start.d, c.d});
        }
    }
    // Whatever remains up to the lengths becomes a trailing "equal" run.
    if (c.s < src_len || c.d < dest_len)
        out.push_back(Opcode{std::string(tag_equal), c.s, src_len, c.d, dest_len});
    return Fault::none;
}

Fault expand_opcode(const Opcode& run, std::vector<Editop>& out) {
    uint64_t count = 0;
    if (Fault f = expansion_size(run, count); f != Fault::none) return f;
    // The check compares against the room left (limit minus current size, clamped at zero), so it
    // never forms a sum that could wrap.
    if (count > expansion_limit() - std::min<uint64_t>(out.size(), expansion_limit())) return Fault::too_large;
    grow_for(out, count);
    expand_checked(run, count, out);
    return Fault::none;
}

Fault opcodes_to_editops(std::span<const Opcode> runs, std::vector<Editop>& out) {
    out.clear();
    // Sizes first, so that a fault leaves nothing half built and the result
    // is allocated once.
    const uint64_t limit = expansion_limit();
    uint64_t total = 0;
    for (const Opcode& run : runs) {
        uint64_t count = 0;
        if (Fault f = expansion_size(run, count); f != Fault::none) return f;
        // As in expand_opcode, the check subtracts from the limit instead of adding to the total,
        // which keeps it free of overflow.
        if (count > limit - total) return Fault::too_large;
        total += count;
    }
    out.reserve(static_cast<size_t>(total));
    for (const Opcode& run : runs) {
        uint64_t count = 0;
        (void)expansion_size(run, count);
        expand_checked(run, count, out);
    }
    return Fault::none;
}

std::vector<Opcode> normalize_opcodes(std::span<const Opcode> runs, uint64_t src_len, uint64_t dest_len) {
    std::vector<Opcode> result;
    Cursor c;
    // Differences are taken modulo 2^64: when one start lies behind the
    // cursor its difference is huge and the other coordinate's gap decides.
    // The last run always ends at the cursor, so merging the padding into a
    // preceding "equal" run keeps it contiguous.
    auto pad = [&result, &c](uint64_t src_target, uint64_t dest_target) {
        const uint64_t n = std::min(src_target - c.s, dest_target - c.d);
        if (n > 0) push_opcode(result, tag_equal, c.s, c.s + n, c.d, c.d + n);
    };
    for (const Opcode& r : runs) {
        // Example: with the cursor at (3, 3) and a run starting at (5, 4), n is min(2, 1) = 1,
        // which adds equal(3, 4, 3, 4).
        if (c.s < r.src_start || c.d < r.dest_start) pad(r.src_start, r.dest_start);
        push_opcode(result, r.tag, r.src_start, r.src_end, r.dest_start, r.dest_end);
        // The cursor takes the run's ends as given, even when they lie behind its previous
        // position.
        c = {r.src_end, r.dest_end};
    }
    if (c.s < src_len || c.d < dest_len) pad(src_len, dest_len);
    return result;
}

std::vector<MatchingBlock> editops_matching_blocks(std::span<const Editop> ops, uint64_t src_len,
                                                   uint64_t dest_len) {
    std::vector<MatchingBlock> blocks;
    Cursor c;
    for (const Editop& op : ops) {
        // A block is recorded only when both coordinates lie ahead of the cursor. Example: ops
        // [delete(1, 1)] with lengths 3 and 2 give (0, 0, 1), then (2, 1, 1) after the delete
        // moves the cursor to (2, 1), then (3, 2, 0).
        if (c.s < op.src_pos && c.d < op.dest_pos)
            blocks.push_back({c.s, c.d, std::min(op.src_pos - c.s, op.dest_pos - c.d)});
        // The cursor jumps to the operation's position and then steps past it, so any gap between
        // operations counts as matching.
        c = {op.src_pos, op.dest_pos};
        step(tag_kind(op.tag), c);
    }
    if (c.s < src_len && c.d < dest_len) blocks.push_back({c.s, c.d, std::min(src_len - c.s, dest_len - c.d)});
    blocks.push_back({src_len, dest_len, 0});
    return blocks;
}

std::vector<MatchingBlock> opcodes_matching_blocks(std::span<const Opcode> runs, uint64_t src_len,
                                                   uint64_t dest_len) {
    std::vector<MatchingBlock> blocks;
    for (const Opcode& r : runs) {
        if (r.tag != tag_equal) continue;
        // Only "equal" runs give blocks. Spans of unequal length are cut to the shorter one, and
        // empty runs are dropped.
        const uint64_t n = std::min(r.src_end - r.src_start, r.dest_end - r.dest_start);
        if (n > 0) blocks.push_back({r.src_start, r.dest_start, n});
    }
    blocks.push_back({src_len, dest_len, 0});
    return blocks;
}

// Source and destination trade places: positions and lengths swap, insert becomes delete and
// delete becomes insert, and the order of operations is kept.
Editops inverse(const Editops& script) {
    const std::string ins(tag_insert), del(tag_delete);
    Editops out;
    out.src_len = script.dest_len;
    out.dest_len = script.src_len;
    out.ops.reserve(script.ops.size());
    for (const Editop& op : script.ops)
        out.ops.push_back(Editop{swapped_tag(op.tag, ins, del), op.dest_pos, op.src_pos});
    return out;
}

Opcodes inverse(const Opcodes& runs) {
    const std::string ins(tag_insert), del(tag_delete);
    Opcodes out;
    out.src_len = runs.dest_len;
    out.dest_len = runs.src_len;
    out.ops.reserve(runs.ops.size());
    for (const Opcode& r : runs.ops)
        out.ops.push_back(Opcode{swapped_tag(r.tag, ins, del), r.dest_start, r.dest_end, r.src_start, r.src_end});
    return out;
}

}  // namespace distance::edits
