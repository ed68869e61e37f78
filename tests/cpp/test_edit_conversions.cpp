// Conversions between edit scripts, opcode runs and matching blocks, the
// record hash and the score text of the alignment repr.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "distance/edits/conversions.hpp"
#include "distance/edits/record_hash.hpp"
#include "distance/edits/score_format.hpp"

namespace distance::edits {
// Readable failure output.
void PrintTo(const Editop& e, std::ostream* os) { *os << "(" << e.tag << ", " << e.src_pos << ", " << e.dest_pos << ")"; }
void PrintTo(const Opcode& o, std::ostream* os) {
    *os << "(" << o.tag << ", " << o.src_start << ", " << o.src_end << ", " << o.dest_start << ", " << o.dest_end << ")";
}
void PrintTo(const MatchingBlock& b, std::ostream* os) { *os << "(" << b.a << ", " << b.b << ", " << b.size << ")"; }
}  // namespace distance::edits

using namespace distance::edits;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::vector<Opcode> to_opcodes(const std::vector<Editop>& ops, uint64_t src_len, uint64_t dest_len) {
    std::vector<Opcode> out;
    EXPECT_EQ(editops_to_opcodes(ops, src_len, dest_len, out), Fault::none);
    return out;
}

std::vector<Editop> to_editops(const std::vector<Opcode>& runs) {
    std::vector<Editop> out;
    EXPECT_EQ(opcodes_to_editops(runs, out), Fault::none);
    return out;
}

// A random edit and the two sequences it relates, made by walking both
// sequences at once: the plain reference alignment of these tests. Letters
// of the source are 'a'..'e', inserted and replacing ones 'v'..'z', so no
// replacement is a no-op.
struct Walk {
    std::vector<Editop> ops;
    std::string src, dest;
};

Walk random_walk(std::mt19937& rng, int steps) {
    Walk w;
    std::uniform_int_distribution<int> pick(0, 3), letter(0, 4);
    for (int i = 0; i < steps; ++i) {
        const uint64_t s = w.src.size(), d = w.dest.size();
        switch (pick(rng)) {
            case 0: {
                const char c = static_cast<char>('a' + letter(rng));
                w.src += c;
                w.dest += c;
                break;
            }
            case 1:
                w.ops.push_back({"insert", s, d});
                w.dest += static_cast<char>('v' + letter(rng));
                break;
            case 2:
                w.ops.push_back({"delete", s, d});
                w.src += static_cast<char>('a' + letter(rng));
                break;
            default:
                w.ops.push_back({"replace", s, d});
                w.src += static_cast<char>('a' + letter(rng));
                w.dest += static_cast<char>('v' + letter(rng));
                break;
        }
    }
    return w;
}

// Applies runs to the source, checking that "equal" runs really are equal.
std::string apply_runs(const std::vector<Opcode>& runs, const std::string& src, const std::string& dest) {
    std::string out;
    for (const Opcode& r : runs) {
        if (r.tag == "equal") {
            EXPECT_EQ(src.substr(r.src_start, r.src_end - r.src_start),
                      dest.substr(r.dest_start, r.dest_end - r.dest_start));
            out += src.substr(r.src_start, r.src_end - r.src_start);
        } else if (r.tag != "delete") {
            out += dest.substr(r.dest_start, r.dest_end - r.dest_start);
        }
    }
    return out;
}

}  // namespace

TEST(EditopsToOpcodes, Examples) {
    struct Case {
        std::vector<Editop> ops;
        uint64_t src_len, dest_len;
        std::vector<Opcode> runs;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0, {}},
        {{}, 3, 5, {{"equal", 0, 3, 0, 5}}},
        // 'abcd' -> 'abd'
        {{{"delete", 2, 2}}, 4, 3, {{"equal", 0, 2, 0, 2}, {"delete", 2, 3, 2, 2}, {"equal", 3, 4, 2, 3}}},
        // 'bxd' -> 'aabyd'
        {{{"insert", 0, 0}, {"insert", 0, 1}, {"replace", 1, 3}},
         3,
         5,
         {{"insert", 0, 0, 0, 2}, {"equal", 0, 1, 2, 3}, {"replace", 1, 2, 3, 4}, {"equal", 2, 3, 4, 5}}},
        {{{"insert", 1, 1}, {"insert", 1, 2}}, 2, 4, {{"equal", 0, 1, 0, 1}, {"insert", 1, 1, 1, 3}, {"equal", 1, 2, 3, 4}}},
        // Different tags next to each other stay separate runs.
        {{{"delete", 0, 0}, {"insert", 1, 0}, {"replace", 1, 1}}, 2, 2,
         {{"delete", 0, 1, 0, 0}, {"insert", 1, 1, 0, 1}, {"replace", 1, 2, 1, 2}}},
        // Lengths shorter than the cursor add no tail.
        {{{"replace", 0, 0}}, 0, 0, {{"replace", 0, 1, 0, 1}}},
        // Tags that move nothing: every one at the same place is consumed
        // and the zero-length run merges into the one before it.
        {{{"move", 0, 0}, {"move", 0, 0}, {"delete", 0, 0}}, 1, 0, {{"move", 0, 0, 0, 0}, {"delete", 0, 1, 0, 0}}},
        // "equal" operations after a gap: the gap run is never merged into
        // what precedes it, but the zero-length run is merged into the gap.
        {{{"equal", 1, 1}, {"equal", 1, 1}}, 1, 1, {{"equal", 0, 1, 0, 1}}},
        {{{"equal", 0, 0}, {"equal", 2, 2}}, 2, 2, {{"equal", 0, 0, 0, 0}, {"equal", 0, 2, 0, 2}}},
        // Only the destination is behind: the gap run has a reversed source
        // range and the cursor moves back in the source.
        {{{"delete", 2, 0}, {"insert", 1, 3}}, 3, 3,
         {{"equal", 0, 2, 0, 0}, {"delete", 2, 3, 0, 0}, {"equal", 3, 1, 0, 3}, {"insert", 1, 1, 3, 4}, {"equal", 1, 3, 4, 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(to_opcodes(c.ops, c.src_len, c.dest_len), c.runs);
}

TEST(EditopsToOpcodes, OperationsBehindTheCursorAreRejected) {
    const std::vector<std::vector<Editop>> scripts = {
        {{"delete", 2, 2}, {"delete", 2, 2}},   // repeated
        {{"replace", 3, 3}, {"replace", 1, 1}}, // out of order
        {{"insert", 1, 1}, {"delete", 1, 1}},   // behind in one coordinate only
        {{"move", 1, 1}, {"move", 0, 1}},
    };
    for (const auto& ops : scripts) {
        std::vector<Opcode> out;
        EXPECT_EQ(editops_to_opcodes(ops, 5, 5, out), Fault::unsorted_script);
    }
}

TEST(ExpandOpcode, Examples) {
    struct Case {
        Opcode run;
        std::vector<Editop> ops;
    };
    const Case cases[] = {
        {{"replace", 2, 4, 5, 9}, {{"replace", 2, 5}, {"replace", 3, 6}}},
        {{"insert", 1, 1, 3, 5}, {{"insert", 1, 3}, {"insert", 1, 4}}},
        {{"delete", 1, 3, 7, 7}, {{"delete", 1, 7}, {"delete", 2, 7}}},
        {{"equal", 0, 5, 0, 5}, {}},
        {{"move", 0, 5, 0, 5}, {}},
        {{"insert", 0, 0, 4, 4}, {}},
        // Only the range that is counted must be in order.
        {{"insert", 9, 1, 0, 1}, {{"insert", 9, 0}}},
        {{"delete", 0, 1, 9, 1}, {{"delete", 0, 9}}},
        {{"replace", 0, 2, 9, 1}, {{"replace", 0, 9}, {"replace", 1, 10}}},
        {{"equal", 5, 0, 5, 0}, {}},
        // Positions wrap like all arithmetic on them.
        {{"replace", 0, 2, kMax, 0}, {{"replace", 0, kMax}, {"replace", 1, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<Editop> out = {{"keep", 0, 0}};
        EXPECT_EQ(expand_opcode(c.run, out), Fault::none);
        std::vector<Editop> want = {{"keep", 0, 0}};
        want.insert(want.end(), c.ops.begin(), c.ops.end());
        EXPECT_EQ(out, want);
    }
}

TEST(ExpandOpcode, FaultsLeaveTheOutputUntouched) {
    struct Case {
        std::vector<Opcode> runs;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {{{"insert", 0, 0, 5, 2}}, Fault::reversed_run},
        {{{"delete", 5, 2, 0, 0}}, Fault::reversed_run},
        {{{"replace", 5, 2, 0, 9}}, Fault::reversed_run},
        {{{"insert", 0, 0, 0, kMax}}, Fault::too_large},
        {{{"delete", 0, uint64_t{1} << 40, 0, 0}}, Fault::too_large},
        // Each run alone is small enough; together they are not.
        {{{"insert", 0, 0, 0, expansion_limit() / 2 + 1}, {"delete", 0, expansion_limit() / 2 + 1, 0, 0}},
         Fault::too_large},
        {{{"insert", 0, 0, 0, 2}, {"delete", 3, 1, 0, 0}}, Fault::reversed_run},
    };
    for (const Case& c : cases) {
        std::vector<Editop> out;
        EXPECT_EQ(opcodes_to_editops(c.runs, out), c.fault);
        EXPECT_TRUE(out.empty());
        if (c.runs.size() == 1) {
            std::vector<Editop> one = {{"keep", 0, 0}};
            EXPECT_EQ(expand_opcode(c.runs[0], one), c.fault);
            EXPECT_EQ(one.size(), 1u);
        }
    }
    EXPECT_FALSE(fault_message(Fault::reversed_run).empty());
    EXPECT_FALSE(fault_message(Fault::unsorted_script).empty());
}

TEST(NormalizeOpcodes, Examples) {
    struct Case {
        std::vector<Opcode> runs;
        uint64_t src_len, dest_len;
        std::vector<Opcode> want;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0, {}},
        {{}, 3, 5, {{"equal", 0, 3, 0, 3}}},
        {{{"equal", 0, 2, 0, 2}, {"equal", 5, 7, 5, 7}}, 7, 7, {{"equal", 0, 7, 0, 7}}},
        {{{"replace", 2, 3, 2, 3}}, 3, 3, {{"equal", 0, 2, 0, 2}, {"replace", 2, 3, 2, 3}}},
        {{{"insert", 0, 0, 0, 1}, {"insert", 0, 0, 3, 4}}, 0, 4, {{"insert", 0, 0, 0, 4}}},
        {{{"equal", 0, 2, 0, 2}, {"equal", 2, 4, 2, 4}}, 4, 4, {{"equal", 0, 4, 0, 4}}},
        // A gap before a run extends a preceding "equal" run.
        {{{"equal", 0, 1, 0, 1}, {"delete", 3, 4, 3, 3}}, 4, 3, {{"equal", 0, 3, 0, 3}, {"delete", 3, 4, 3, 3}}},
        // One start behind the cursor: the other coordinate's gap decides.
        {{{"delete", 0, 3, 0, 0}, {"insert", 1, 1, 2, 4}}, 3, 4,
         {{"delete", 0, 3, 0, 0}, {"equal", 3, 5, 0, 2}, {"insert", 1, 1, 2, 4}}},
        // Padding at the end reaches the nearer of the two lengths only.
        {{{"replace", 0, 1, 0, 1}}, 3, 2, {{"replace", 0, 1, 0, 1}, {"equal", 1, 2, 1, 2}}},
        // A reversed run is kept as given, and pads nothing when the other
        // coordinate has no gap.
        {{{"delete", 5, 2, 0, 0}}, 0, 0, {{"delete", 5, 2, 0, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_opcodes(c.runs, c.src_len, c.dest_len), c.want);
}

TEST(MatchingBlocks, Examples) {
    using Blocks = std::vector<MatchingBlock>;
    EXPECT_EQ(editops_matching_blocks({}, 3, 5), (Blocks{{0, 0, 3}, {3, 5, 0}}));
    EXPECT_EQ(editops_matching_blocks({}, 0, 0), (Blocks{{0, 0, 0}}));
    const std::vector<Editop> abcd = {{"delete", 2, 2}};
    const Blocks abcd_blocks = {{0, 0, 2}, {3, 2, 1}, {4, 3, 0}};
    EXPECT_EQ(editops_matching_blocks(abcd, 4, 3), abcd_blocks);
    EXPECT_EQ(opcodes_matching_blocks(to_opcodes(abcd, 4, 3), 4, 3), abcd_blocks);
    // No "equal" run: only the closing block.
    const std::vector<Opcode> edits = {{"delete", 0, 2, 0, 0}, {"insert", 2, 2, 0, 3}};
    EXPECT_EQ(opcodes_matching_blocks(edits, 2, 3), (Blocks{{2, 3, 0}}));
    // Unequal ranges give the shorter size; neighbours are not merged;
    // empty and reversed ranges give nothing (the latter by wrapping).
    const std::vector<Opcode> odd = {
        {"equal", 0, 5, 0, 2}, {"equal", 5, 7, 2, 4}, {"equal", 7, 7, 4, 9}, {"equal", 9, 8, 4, 9}};
    EXPECT_EQ(opcodes_matching_blocks(odd, 9, 9), (Blocks{{0, 0, 2}, {5, 2, 2}, {9, 4, 5}, {9, 9, 0}}));
    // Operations behind the cursor move it back without a block.
    const std::vector<Editop> unsorted = {{"replace", 3, 3}, {"replace", 1, 1}};
    EXPECT_EQ(editops_matching_blocks(unsorted, 4, 4), (Blocks{{0, 0, 3}, {2, 2, 2}, {4, 4, 0}}));
}

TEST(Inverse, SwapsDirectionAndIsAnInvolution) {
    const Editops script{{{"insert", 0, 1}, {"delete", 3, 2}, {"replace", 4, 4}, {"move", 7, 8}}, 6, 5};
    const Editops inv = inverse(script);
    EXPECT_EQ(inv, (Editops{{{"delete", 1, 0}, {"insert", 2, 3}, {"replace", 4, 4}, {"move", 8, 7}}, 5, 6}));
    EXPECT_EQ(inverse(inv), script);

    const Opcodes runs{{{"insert", 0, 0, 0, 2}, {"equal", 0, 3, 2, 5}, {"delete", 3, 4, 5, 5}}, 4, 5};
    const Opcodes rinv = inverse(runs);
    EXPECT_EQ(rinv, (Opcodes{{{"delete", 0, 2, 0, 0}, {"equal", 2, 5, 0, 3}, {"insert", 5, 5, 3, 4}}, 5, 4}));
    EXPECT_EQ(inverse(rinv), runs);
}

TEST(RoundTrip, RandomScriptsAgainstTheReferenceWalk) {
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 500; ++trial) {
        const Walk w = random_walk(rng, trial % 40);
        const uint64_t n = w.src.size(), m = w.dest.size();
        const std::vector<Opcode> runs = to_opcodes(w.ops, n, m);
        // Runs tile both sequences, alternate in tag and rebuild the target.
        uint64_t s = 0, d = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].src_start, s);
            EXPECT_EQ(runs[i].dest_start, d);
            if (i > 0) {
                EXPECT_NE(runs[i].tag, runs[i - 1].tag);
            }
            s = runs[i].src_end;
            d = runs[i].dest_end;
        }
        EXPECT_EQ(s, n);
        EXPECT_EQ(d, m);
        EXPECT_EQ(apply_runs(runs, w.src, w.dest), w.dest);
        // Back to the same script; normalising changes nothing.
        EXPECT_EQ(to_editops(runs), w.ops);
        EXPECT_EQ(normalize_opcodes(runs, n, m), runs);
        // Both roads to matching blocks agree, and the blocks match.
        const auto blocks = editops_matching_blocks(w.ops, n, m);
        EXPECT_EQ(opcodes_matching_blocks(runs, n, m), blocks);
        for (const MatchingBlock& b : blocks) EXPECT_EQ(w.src.substr(b.a, b.size), w.dest.substr(b.b, b.size));
        // The inverse script converts to the inverse runs.
        const Editops inv = inverse(Editops{w.ops, n, m});
        EXPECT_EQ(to_opcodes(inv.ops, m, n), inverse(Opcodes{runs, n, m}).ops);
    }
}

TEST(PushOpcode, MergesOnlyEqualTags) {
    std::vector<Opcode> runs;
    push_opcode(runs, "insert", 0, 0, 0, 1);
    push_opcode(runs, "insert", 0, 0, 5, 6);  // no contiguity check
    push_opcode(runs, "delete", 0, 1, 6, 6);
    EXPECT_EQ(runs, (std::vector<Opcode>{{"insert", 0, 0, 0, 6}, {"delete", 0, 1, 6, 6}}));
}

TEST(RecordHash, SipHashReferenceVectors) {
    // SipHash-2-4 with the key 00..0f, from the authors' reference vectors;
    // the 1-3 variant only changes the round counts.
    const auto sip24 = [](size_t len) {
        SipHasher h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
        for (size_t i = 0; i < len; ++i) {
            const unsigned char b = static_cast<unsigned char>(i);
            h.write(&b, 1);
        }
        return h.finish();
    };
    EXPECT_EQ(sip24(0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(sip24(15), 0xa129ca6149be45e5ULL);
}

TEST(RecordHash, FeedsTagTerminatorAndPositions) {
    // Feeding in pieces is the same as hashing the concatenated message.
    const std::string msg = std::string("insert") + '\xff' + std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16);
    SipHasher whole(0, 0, 1, 3);
    whole.write(reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    const uint64_t positions[] = {1, 2};
    EXPECT_EQ(record_hash("insert", positions), static_cast<int64_t>(whole.finish()));
    // Tag bytes and positions all count.
    const uint64_t swapped[] = {2, 1};
    EXPECT_NE(record_hash("insert", positions), record_hash("insert", swapped));
    EXPECT_NE(record_hash("insert", positions), record_hash("delete", positions));
    const uint64_t four[] = {1, 2, 0, 0};
    EXPECT_NE(record_hash("insert", positions), record_hash("insert", four));
}

TEST(FormatScore, ShortestPositionalDigits) {
    struct Case {
        double score;
        const char* text;
    };
    const Case cases[] = {
        {100.0, "100"},
        {0.0, "0"},
        {-0.0, "-0"},
        {87.5, "87.5"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {66.66666666666667, "66.66666666666667"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {9007199254740993.0, "9007199254740992"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_score(c.score), c.text) << c.text;
    // The smallest subnormal: its shortest digits are a single 5 at the
    // 324th place after the point.
    EXPECT_EQ(format_score(5e-324), "0." + std::string(323, '0') + "5");
    const std::string largest = format_score(std::numeric_limits<double>::max());
    EXPECT_EQ(largest.size(), 309u);
    EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
}
