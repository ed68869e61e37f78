// Fuzz target of the edit-distance kernels: every kernel at every element
// width against the plain dynamic programs of the tests, and the widths
// against each other.
//
// Input: a mode byte, a split byte, a cutoff byte, three cost bytes, then
// the elements of both sequences (split where the split byte says). In byte
// mode every byte is one element, mapped one-to-one into values of each
// width that lie outside the byte range, so all three widths must give the
// same answers; in pair mode two bytes make one element of the two wide
// widths, so that alphabets larger than 256 reach the wide kernels.
//
// Checked beyond "no crash, no sanitizer report": distances, LCS, Hamming,
// OSA, Damerau-Levenshtein, Jaro(-Winkler), common affixes and Gotoh equal
// the references or the other widths; cutoffs give the exact value or
// kExceeded; edit scripts have the distance as length, apply from s1 to s2
// and convert to opcode runs and back unchanged.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "../tests/cpp/kernel_reference.hpp"
#include "algorithms/damerau_levenshtein.hpp"
#include "algorithms/gotoh.hpp"
#include "algorithms/hamming.hpp"
#include "algorithms/indel_trace.hpp"
#include "algorithms/jaro.hpp"
#include "algorithms/lcs.hpp"
#include "algorithms/levenshtein.hpp"
#include "algorithms/levenshtein_trace.hpp"
#include "algorithms/osa.hpp"
#include "algorithms/prefix_postfix.hpp"
#include "distance/edits/conversions.hpp"

namespace {

namespace alg = algorithms;
namespace ed = distance::edits;
using alg::kExceeded;

[[noreturn]] void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
    std::abort();
}
void expect(bool ok, const char* what) {
    if (!ok) fail(what);
}

// A cost byte: small costs mostly, sometimes ones whose sums saturate.
uint64_t cost_of(uint8_t c) {
    switch (c) {
        case 255: return ~uint64_t{0};
        case 254: return uint64_t{1} << 63;
        case 253: return (uint64_t{1} << 62) + 1;
        case 252: return uint64_t{1} << 32;
        default: return c % 5;
    }
}

// What a kernel with a cutoff must answer given the exact value.
uint64_t bounded(uint64_t exact, std::optional<uint64_t> cutoff) {
    return cutoff && exact > *cutoff ? kExceeded : exact;
}

// The script takes s1 to s2: walked as opcode runs, equal runs hold equal
// elements, replacements change an element, and the runs cover both inputs.
template <class T>
void check_script(const std::vector<ed::Editop>& ops, std::span<const T> a, std::span<const T> b, uint64_t dist,
                  bool replaces) {
    expect(ops.size() == dist, "an edit script is as long as the distance");
    std::vector<ed::Opcode> runs;
    expect(ed::editops_to_opcodes(ops, a.size(), b.size(), runs) == ed::Fault::none, "a kernel script converts");
    uint64_t s = 0, d = 0;
    for (const auto& r : runs) {
        expect(r.src_start == s && r.dest_start == d, "runs follow each other");
        const auto kind = ed::tag_kind(r.tag);
        if (kind == ed::TagKind::equal) {
            expect(r.src_end - r.src_start == r.dest_end - r.dest_start, "an equal run has one length");
            for (uint64_t k = 0; k < r.src_end - r.src_start; ++k)
                expect(a[r.src_start + k] == b[r.dest_start + k], "an equal run holds equal elements");
        } else if (kind == ed::TagKind::replace) {
            expect(replaces, "no replacement in this script");
            expect(r.src_end - r.src_start == r.dest_end - r.dest_start, "a replace run has one length");
            for (uint64_t k = 0; k < r.src_end - r.src_start; ++k)
                expect(a[r.src_start + k] != b[r.dest_start + k], "a replacement changes its element");
        } else if (kind == ed::TagKind::insert) {
            expect(r.src_end == r.src_start, "an insertion takes no source");
        } else {
            expect(kind == ed::TagKind::del && r.dest_end == r.dest_start, "a deletion takes no destination");
        }
        s = r.src_end;
        d = r.dest_end;
    }
    expect(s == a.size() && d == b.size(), "the runs cover both inputs");
    std::vector<ed::Editop> back;
    expect(ed::opcodes_to_editops(runs, back) == ed::Fault::none && back == ops, "runs expand to the script");
    ed::Editops e{ops, a.size(), b.size()};
    expect(ed::inverse(ed::inverse(e)) == e, "the inverse of the inverse is the script");
}

struct Params {
    std::optional<uint64_t> cutoff;
    alg::LevenshteinWeights w;
    double prefix_weight;
    uint64_t open, extend;
};

// Every kernel on one pair at one width, against the references; the
// answers are returned for comparison across widths.
struct Answers {
    std::vector<uint64_t> ints;
    std::vector<double> reals;
    bool operator==(const Answers& o) const {
        if (ints != o.ints || reals.size() != o.reals.size()) return false;
        for (size_t i = 0; i < reals.size(); ++i)
            if (std::memcmp(&reals[i], &o.reals[i], sizeof(double)) != 0) return false;
        return true;
    }
};

// The kernels' answers on one pair at one width, in a fixed order; each
// edit script is checked against its own inputs on the way.
template <class T>
Answers run(const std::vector<T>& va, const std::vector<T>& vb, const Params& p) {
    const std::span<const T> a(va), b(vb);
    Answers out;
    auto& n = out.ints;
    const uint64_t lev = alg::levenshtein(a, b);
    n.push_back(lev);
    n.push_back(alg::levenshtein(a, b, {}, p.cutoff));
    n.push_back(alg::levenshtein(a, b, p.w));
    n.push_back(alg::levenshtein(a, b, p.w, p.cutoff));
    n.push_back(!a.empty() && a.size() <= 64 ? alg::with_pattern64(a, [&](const auto& pm) {
        return alg::levenshtein_prepared64(pm, a.size(), b, p.cutoff);
    }) : alg::levenshtein(a, b, {}, p.cutoff));
    const uint64_t lcs = alg::lcs_length(a, b);
    n.push_back(lcs);
    n.push_back(alg::lcs_seq_similarity(a, b));
    n.push_back(p.cutoff ? alg::lcs_length(a, b, p.cutoff) : lcs);
    const uint64_t indel = alg::indel_distance(a, b);
    n.push_back(indel);
    n.push_back(alg::indel_distance(a, b, p.cutoff));
    const uint64_t ham = alg::hamming_distance(a, b);
    n.push_back(ham);
    n.push_back(alg::osa_distance(a, b));
    n.push_back(alg::damerau_levenshtein_distance(a, b));
    n.push_back(alg::common_prefix_length(a, b));
    n.push_back(alg::common_suffix_length(a, b));
    const auto g = alg::gotoh(a, b, p.open, p.extend);
    expect(g.distance <= g.maximum, "the Gotoh maximum bounds the distance");
    if (!a.empty() && !b.empty())
        expect(g.distance == alg::detail::gotoh_dp<true>(a, b, p.open, p.extend), "Gotoh with saturation");
    n.push_back(g.distance);
    n.push_back(g.maximum);
    expect(alg::levenshtein_maximum(a.size(), b.size(), p.w) >= n[2], "the maximum bounds the distance");
    out.reals = {alg::jaro(a, b), alg::jaro_winkler(a, b, p.prefix_weight)};

    check_script(alg::levenshtein_editops_trace(a, b), a, b, lev, true);
    check_script(alg::indel_editops_trace(a, b), a, b, indel, false);
    check_script(alg::hamming_editops_trace(a, b), a, b, ham, true);
    return out;
}

const char* const kNames[] = {
    "unit Levenshtein", "unit Levenshtein with a cutoff", "weighted Levenshtein",
    "weighted Levenshtein with a cutoff", "prepared Levenshtein", "LCS length", "LCS similarity",
    "LCS with a cutoff", "Indel", "Indel with a cutoff", "Hamming", "OSA", "Damerau-Levenshtein",
    "common prefix", "common suffix"};

// What the kernels must answer, from the plain programs (Gotoh has no plain
// program of its own here: its two arithmetic modes and the widths check it).
template <class T>
void check_reference(const std::vector<T>& va, const std::vector<T>& vb, const Params& p, const Answers& got) {
    const std::span<const T> a(va), b(vb);
    const uint64_t lev = ref::levenshtein(a, b);
    const uint64_t wlev = ref::levenshtein(a, b, p.w.insert_cost, p.w.delete_cost, p.w.replace_cost);
    const uint64_t lcs = ref::lcs(a, b);
    const uint64_t indel = a.size() + b.size() - 2 * lcs;
    uint64_t ham = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) ham += a[i] != b[i];
    ham += std::max(a.size(), b.size()) - std::min(a.size(), b.size());
    size_t pre = 0;
    while (pre < std::min(a.size(), b.size()) && a[pre] == b[pre]) ++pre;
    size_t suf = 0;
    while (suf < std::min(a.size(), b.size()) && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
    const uint64_t want[] = {lev, bounded(lev, p.cutoff), wlev, bounded(wlev, p.cutoff), bounded(lev, p.cutoff),
                             lcs, lcs, !p.cutoff || indel <= *p.cutoff ? lcs : 0, indel,
                             bounded(indel, p.cutoff), ham, ref::osa(a, b), ref::damerau_levenshtein(a, b),
                             pre, suf};
    for (size_t i = 0; i < std::size(want); ++i)
        if (got.ints[i] != want[i]) fail(kNames[i]);
    const double j = ref::plain_jaro(a, b);
    expect(std::memcmp(&j, &got.reals[0], sizeof j) == 0, "Jaro");
}

template <class T>
T widen(uint8_t c) {
    if constexpr (sizeof(T) == 1) return c;
    else if constexpr (sizeof(T) == 4) return c < 128 ? c : 0x10000u + c * 977u;
    else return c < 64 ? c : (uint64_t{1} << 63) + c * 0x9E3779B97F4A7C15ull;
}

template <class T>
std::vector<T> widen_all(std::span<const uint8_t> s) {
    std::vector<T> v;
    for (uint8_t c : s) v.push_back(widen<T>(c));
    return v;
}

template <class T>
std::vector<T> pairs(std::span<const uint8_t> s, unsigned shift) {
    std::vector<T> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(T((T(s[i]) << shift) | s[i + 1]));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint8_t mode = data[0];
    Params p;
    if (data[2] != 255) p.cutoff = data[2] % 64 == 63 ? uint64_t(data[2]) << 56 : data[2] % 64;
    p.w = {cost_of(data[3]), cost_of(data[4]), cost_of(data[5])};
    p.prefix_weight = (mode >> 4) * 0.05 - 0.1;
    p.open = cost_of(data[3] ^ data[5]);
    p.extend = cost_of(data[4] ^ data[5]);
    const std::span<const uint8_t> body(data + 6, size - 6);
    const size_t cut = body.size() * data[1] / 256;
    const auto s1 = body.first(cut), s2 = body.subspan(cut);

    if (mode % 2 == 0) {
        const std::vector<uint8_t> a(s1.begin(), s1.end()), b(s2.begin(), s2.end());
        const Answers r8 = run(a, b, p);
        check_reference(a, b, p, r8);
        expect(run(widen_all<uint32_t>(s1), widen_all<uint32_t>(s2), p) == r8, "32-bit elements agree with bytes");
        expect(run(widen_all<uint64_t>(s1), widen_all<uint64_t>(s2), p) == r8, "64-bit elements agree with bytes");
    } else {
        const auto a = pairs<uint32_t>(s1, 8), b = pairs<uint32_t>(s2, 8);
        const Answers r32 = run(a, b, p);
        check_reference(a, b, p, r32);
        expect(run(pairs<uint64_t>(s1, 40), pairs<uint64_t>(s2, 40), p) == r32, "64-bit elements agree with 32-bit");
    }
    return 0;
}
