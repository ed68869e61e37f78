#include "batch/query_profile.hpp"

#include "algorithms/lcs.hpp"

namespace process {

QueryProfile::QueryProfile(Bytes q, ScorerType selector) : query(q) {
    for (uint8_t b : q) ++hist[b];
    pm_ready = !q.empty() && q.size() <= 64;
    if (pm_ready) {
        pm = algorithms::PatternMask64(q);
        for (size_t v = 0; v < 256; ++v) lane_table[v] = pm.byte(static_cast<uint8_t>(v));
    }
    if (uses_token_cache(selector)) cache.reset(new_token_cache(q));
}

namespace {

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

}  // namespace

std::optional<double> score_bytes(const QueryProfile& p, ScorerType selector, Bytes c,
                                  const std::optional<double>& cutoff, ScoreScratch& scratch) {
    switch (selector) {
        case ScorerType::Ratio: return indel_ratio(p, false, c, cutoff, scratch);
        case ScorerType::QRatio: return indel_ratio(p, true, c, cutoff, scratch);
        default: break;
    }
    if (selector == ScorerType::WRatio && cutoff && *cutoff > 95.0) {
        // Above 95 only the plain ratio can reach the cutoff when the lengths
        // are close (every token score is weighted by 0.95), and the byte
        // counts bound the plain ratio.
        const uint64_t m = p.query.size(), n = c.size(), L = m + n;
        const double lo = static_cast<double>(std::min(m, n)), hi = static_cast<double>(std::max(m, n));
        if (L > 0 && hi / std::max(lo, 1.0) < 1.5) {
            const double d = static_cast<double>(histogram_distance(p, c, scratch));
            if (*cutoff > (1.0 - d / static_cast<double>(L)) * 100.0) return std::nullopt;
        }
    }
    const double score = score_other(p, selector, c, cutoff);
    if (cutoff && score < *cutoff) return std::nullopt;
    return score;
}

}  // namespace process
