// The byte scorers of the token and partial families, behind the selectors
// of the batch functions.
#include "batch/query_profile.hpp"
#include "scorers/byte_scorers.hpp"

namespace process {

// The type is complete only here, so the profile's unique_ptr deletes its cache through this.
void QueryProfile::DropCache::operator()(fuzz::QueryTokenCache* c) const noexcept { delete c; }

// Pairs with DropCache, which frees what this allocates.
fuzz::QueryTokenCache* new_token_cache(Bytes query) { return new fuzz::QueryTokenCache(query); }

// The cache may be null for selectors that build none. Unlike the table rows, this returns the raw
// score and does not turn a score below the cutoff into nothing.
double score_other(const QueryProfile& p, ScorerType selector, Bytes c, const std::optional<double>& cutoff) {
    const Bytes q = p.query;
    const fuzz::QueryTokenCache* cache = p.cache.get();
    switch (selector) {
        case ScorerType::WRatio: return fuzz::wratio_bytes(q, c, cutoff, cache);
        case ScorerType::PartialRatio: return fuzz::partial_ratio_bytes(q, c, cutoff);
        case ScorerType::TokenSortRatio: return fuzz::token_sort_ratio_bytes(q, c, cutoff, cache);
        case ScorerType::PartialTokenSortRatio: return fuzz::partial_token_sort_ratio_bytes(q, c, cutoff, cache);
        case ScorerType::TokenSetRatio: return fuzz::token_set_ratio_bytes(q, c, cutoff, cache);
        // This scorer takes no cutoff and no cache.
        case ScorerType::PartialTokenSetRatio: return fuzz::partial_token_set_score(q, c);
        case ScorerType::TokenRatio: return fuzz::token_ratio_bytes(q, c, cutoff, cache);
        case ScorerType::PartialTokenRatio: return fuzz::partial_token_ratio_bytes(q, c, cutoff, cache);
        // Ratio, QRatio and Custom have no case here and score 0.
        default: return 0.0;
    }
}

}  // namespace process
