// Placeholder until the byte scorers land.
#include "batch/query_profile.hpp"

namespace fuzz {
struct QueryTokenCache {};
}  // namespace fuzz

namespace process {

void QueryProfile::DropCache::operator()(fuzz::QueryTokenCache* c) const noexcept { delete c; }

fuzz::QueryTokenCache* new_token_cache(Bytes) { return new fuzz::QueryTokenCache(); }

double score_other(const QueryProfile&, ScorerType, Bytes, const std::optional<double>&) { return 0.0; }

}  // namespace process
