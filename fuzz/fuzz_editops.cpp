// Fuzz target of the conversions between edit scripts, opcode runs and
// matching blocks (distance/edits/conversions.hpp).
//
// Input: two lengths, then records of three bytes each: a tag (the four
// known ones, an unknown one or an empty one) and the two positions. A
// position byte below 0xF0 is taken as it is, or as a step forward from the
// previous record when the mode bit says so (which makes most scripts
// sorted); the bytes from 0xF0 up stand for positions near 2^63 and 2^64,
// whose differences from small positions are too large for any memory.
//
// Checked beyond "no crash, no hang, no sanitizer report":
// - a valid script (sorted, known tags, gaps of equal length on both sides,
//   inside the lengths) converts to runs that cover both lengths and back to
//   itself; its matching blocks are the runs' "equal" ranges;
// - any script converts or reports a fault with a message; any runs expand
//   or report one; inverses are involutions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "distance/edits/conversions.hpp"

namespace {

namespace ed = distance::edits;

[[noreturn]] void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
    std::abort();
}
void expect(bool ok, const char* what) {
    if (!ok) fail(what);
}

const char* const kTags[] = {"insert", "delete", "replace", "equal", "swap", ""};

uint64_t position(uint8_t b, uint64_t prev, bool relative) {
    switch (b) {
        case 0xFF: return ~uint64_t{0};
        case 0xFE: return ~uint64_t{0} - 1;
        case 0xFD: return uint64_t{1} << 63;
        case 0xFC: return (uint64_t{1} << 63) - 1;
        default: break;
    }
    if (b >= 0xF0) return prev;
    return relative ? prev + b % 4 : b;
}

bool valid_script(const std::vector<ed::Editop>& ops, uint64_t src_len, uint64_t dest_len) {
    uint64_t s = 0, d = 0;
    for (const auto& op : ops) {
        const auto kind = ed::tag_kind(op.tag);
        if (kind == ed::TagKind::equal || kind == ed::TagKind::other) return false;
        if (op.src_pos < s || op.dest_pos < d || op.src_pos - s != op.dest_pos - d) return false;
        s = op.src_pos;
        d = op.dest_pos;
        if (kind != ed::TagKind::insert && s >= src_len) return false;
        if (kind != ed::TagKind::del && d >= dest_len) return false;
        if (kind != ed::TagKind::insert) ++s;
        if (kind != ed::TagKind::del) ++d;
    }
    return s <= src_len && d <= dest_len && src_len - s == dest_len - d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool relative = data[0] & 1;
    const uint64_t src_len = position(data[1], 0, false), dest_len = position(data[2], 0, false);
    std::vector<ed::Editop> ops;
    uint64_t ps = 0, pd = 0;
    for (size_t i = 3; i + 3 <= size && ops.size() < 512; i += 3) {
        ps = position(data[i + 1], ps, relative);
        pd = position(data[i + 2], pd, relative);
        ops.push_back({kTags[data[i] % std::size(kTags)], ps, pd});
    }

    std::vector<ed::Opcode> runs;
    const ed::Fault f = ed::editops_to_opcodes(ops, src_len, dest_len, runs);
    expect(f == ed::Fault::none || f == ed::Fault::unsorted_script, "a script converts or is unsorted");
    if (f != ed::Fault::none) expect(!ed::fault_message(f).empty(), "a fault has a message");
    const ed::Editops script{ops, src_len, dest_len};
    expect(ed::inverse(ed::inverse(script)) == script, "the inverse of a script's inverse is the script");
    (void)ed::editops_matching_blocks(ops, src_len, dest_len);

    if (valid_script(ops, src_len, dest_len)) {
        expect(f == ed::Fault::none, "a valid script converts");
        uint64_t s = 0, d = 0, equal = 0;
        for (const auto& r : runs) {
            expect(r.src_start == s && r.dest_start == d, "the runs of a valid script follow each other");
            if (r.tag == ed::tag_equal) equal += r.src_end - r.src_start;
            s = r.src_end;
            d = r.dest_end;
        }
        expect(s == src_len && d == dest_len, "the runs of a valid script cover both lengths");
        std::vector<ed::Editop> back;
        expect(ed::opcodes_to_editops(runs, back) == ed::Fault::none && back == ops, "a valid script round-trips");
        uint64_t matched = 0;
        for (const auto& b : ed::editops_matching_blocks(ops, src_len, dest_len)) matched += b.size;
        uint64_t matched_runs = 0;
        for (const auto& b : ed::opcodes_matching_blocks(runs, src_len, dest_len)) matched_runs += b.size;
        expect(matched == equal && matched_runs == equal, "matching blocks are the equal runs");
        expect(ed::normalize_opcodes(runs, src_len, dest_len) == runs, "the runs of a valid script are normal");
    }

    // The same records read as runs: expansion succeeds or reports a fault,
    // never allocates for a run too large for memory.
    std::vector<ed::Opcode> user;
    for (size_t k = 0; k + 1 < ops.size(); k += 2)
        user.push_back({ops[k].tag, ops[k].src_pos, ops[k + 1].src_pos, ops[k].dest_pos, ops[k + 1].dest_pos});
    std::vector<ed::Editop> expanded;
    const ed::Fault g = ed::opcodes_to_editops(user, expanded);
    if (g != ed::Fault::none) {
        expect(!ed::fault_message(g).empty() && expanded.empty(), "a failed expansion leaves nothing");
    }
    const auto normal = ed::normalize_opcodes(user, src_len, dest_len);
    std::vector<ed::Editop> expanded2;
    (void)ed::opcodes_to_editops(normal, expanded2);
    (void)ed::opcodes_matching_blocks(normal, src_len, dest_len);
    const ed::Opcodes o{user, src_len, dest_len};
    expect(ed::inverse(ed::inverse(o)) == o, "the inverse of runs' inverse is the runs");
    std::vector<ed::Editop> one;
    for (const auto& r : user) {
        if (ed::expand_opcode(r, one) != ed::Fault::none) break;
    }
    return 0;
}
