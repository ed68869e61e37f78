#include "batch/query_profile.hpp"

#include "algorithms/lcs.hpp"
#include "batch/scorer_table.hpp"

namespace process {

QueryProfile::QueryProfile(Text t, ScorerType selector) {
    const ScorerRow& row = scorer_row(selector);
    reads = row.reads;
    byte_road = t.on_byte_road();
    // A pure-ASCII text is kept as code points too (the scorers read it the
    // same either way), so that pairs with wider texts do not widen it anew.
    seq = to_seq(t.form == Form::Ascii ? Text{t.data, t.size, Form::Latin1} : t);
    // Off the byte road, the byte entry points see the form their scorer
    // reads, when there is one.
    if (byte_road) {
        query = t.bytes();
    } else if (reads == Reads::Utf8Text) {
        query = utf8_of(t, own_text_);
        narrow = false;
    } else if (reads == Reads::Elements) {
        narrow = narrow_elements(t, own_units_, query);
        if (!narrow) query = {};
    } else {
        narrow = false;
    }
    const Bytes q = query;
    for (uint8_t b : q) ++hist[b];
    pm_ready = !q.empty() && q.size() <= 64;
    if (pm_ready) {
        pm = algorithms::PatternMask64(q);
        for (size_t v = 0; v < 256; ++v) lane_table[v] = pm.byte(static_cast<uint8_t>(v));
    }
    if (row.token_cache && (byte_road || reads == Reads::Utf8Text)) cache.reset(new_token_cache(q));
}

// Ratio and QRatio: the Indel ratio, computed here from the prepared masks.
std::optional<double> indel_ratio(const QueryProfile& p, bool qratio, Bytes c, const std::optional<double>& cutoff,
                                  ScoreScratch& scratch) {
    const uint64_t m = p.query.size(), n = c.size(), L = m + n;
    double score;
    if (qratio && (m == 0 || n == 0)) {
        score = 0.0;
    } else if (L == 0) {
        score = 100.0;
    } else {
        algorithms::Cutoff bound;
        if (cutoff && *cutoff > 0.0) {
            if (*cutoff > 100.0) return std::nullopt;
            bound = ratio_distance_bound(*cutoff, L);
            if (*bound < L) {
                if (algorithms::abs_diff(m, n) > *bound) return std::nullopt;
                // With the prepared masks the bounded LCS gives up about as
                // fast as the byte counts would be taken; longer queries are
                // worth the counting.
                if (!p.pm_ready && histogram_distance(p, c, scratch) > *bound) return std::nullopt;
            } else {
                bound.reset();
            }
        }
        uint64_t dist;
        if (p.pm_ready) {
            dist = L - 2 * algorithms::lcs_from_pm64(p.pm, m, c, bound);
            if (bound && dist > *bound) return std::nullopt;
        } else {
            dist = algorithms::indel_distance(p.query, c, bound);
            if (dist == algorithms::kExceeded) return std::nullopt;
        }
        score = (1.0 - static_cast<double>(dist) / static_cast<double>(L)) * 100.0;
    }
    if (cutoff && score < *cutoff) return std::nullopt;
    return score;
}

std::optional<double> score_bytes(const QueryProfile& p, ScorerType selector, Bytes c,
                                  const std::optional<double>& cutoff, ScoreScratch& scratch) {
    return scorer_row(selector).bytes(p, c, cutoff, scratch);
}

std::optional<double> score_text(const QueryProfile& p, ScorerType selector, Text c,
                                 const std::optional<double>& cutoff, ScoreScratch& scratch) {
    const ScorerRow& row = scorer_row(selector);
    if (p.byte_road && c.on_byte_road()) return row.bytes(p, c.bytes(), cutoff, scratch);
    switch (p.reads) {
        case Reads::Elements: {
            // Element values alone decide: a byte and a code point of the
            // same value are equal, as the single-pair scorer widens them.
            Bytes u;
            if (p.narrow && narrow_elements(c, scratch.units, u)) return row.bytes(p, u, cutoff, scratch);
            break;
        }
        case Reads::Utf8Text: return row.bytes(p, utf8_of(c, scratch.text), cutoff, scratch);
        case Reads::CodePoints: break;
    }
    const double score = row.step(p.seq, to_seq(c), cutoff);
    if (cutoff && score < *cutoff) return std::nullopt;
    return score;
}

}  // namespace process
