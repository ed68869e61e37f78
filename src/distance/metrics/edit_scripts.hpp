// The edit scripts of the families that have them, without Python: which
// traceback each family uses, and the script as the kind asks for it (the
// records as they come out, or their opcode runs).
//
// `indel` and `lcs_seq` share one traceback: an LCS alignment is an Indel
// alignment. The Levenshtein scripts are those of unit costs, so their
// family is the Levenshtein family without the `weights` option.
#pragma once
#include <type_traits>
#include <utility>
#include <vector>

#include "algorithms/indel_trace.hpp"
#include "algorithms/levenshtein_trace.hpp"
#include "distance/edits/conversions.hpp"
#include "distance/metrics/hamming.hpp"
#include "distance/metrics/indel_lcs.hpp"
#include "distance/metrics/levenshtein.hpp"

namespace distance::metrics {

// Unit-cost Levenshtein: the family of the Levenshtein scripts.
struct UnitLevenshtein : NoOption {
    template <Kind K, algorithms::Element T>
    static Score<K, false> compute(std::span<const T> a, std::span<const T> b, const Option&,
                                   const Cutoff<K, false>& cutoff) {
        return Levenshtein::compute<K>(a, b, Levenshtein::Option{}, cutoff);
    }
};
static_assert(Family<UnitLevenshtein>);

struct LevenshteinScripts {
    using Family = UnitLevenshtein;
    template <algorithms::Element T>
    static std::vector<edits::Editop> trace(std::span<const T> a, std::span<const T> b, parallel::Stop& stop) {
        return algorithms::levenshtein_editops_trace(a, b, stop);
    }
};

struct HammingScripts {
    using Family = Hamming;
    template <algorithms::Element T>
    static std::vector<edits::Editop> trace(std::span<const T> a, std::span<const T> b, parallel::Stop&) {
        return algorithms::hamming_editops_trace(a, b);
    }
};

struct IndelScripts {
    using Family = Indel;
    template <algorithms::Element T>
    static std::vector<edits::Editop> trace(std::span<const T> a, std::span<const T> b, parallel::Stop& stop) {
        return algorithms::indel_editops_trace(a, b, stop);
    }
};

struct LcsSeqScripts : IndelScripts {
    using Family = LcsSeq;
};

template <Kind K>
using Script = std::conditional_t<K == Kind::editops, edits::Editops, edits::Opcodes>;

// The script of a pair that passed Family::check, as kind K wants it. The
// fault is that of the opcode conversion (none for the scripts the
// tracebacks make, which are sorted). May throw std::bad_alloc, and
// parallel::Stopped when `stop` stops the call.
template <class S, Kind K, algorithms::Element T>
edits::Fault edit_script(std::span<const T> a, std::span<const T> b, Script<K>& out,
                         parallel::Stop& stop = parallel::Stop::never()) {
    std::vector<edits::Editop> ops = S::trace(a, b, stop);
    out.src_len = a.size();
    out.dest_len = b.size();
    if constexpr (K == Kind::editops) {
        out.ops = std::move(ops);
        return edits::Fault::none;
    } else {
        const edits::Fault fault = edits::editops_to_opcodes(ops, a.size(), b.size(), out.ops);
        return fault;
    }
}

}  // namespace distance::metrics
