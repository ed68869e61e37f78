// The query profile's token cache, kept behind a pointer so that the
// profile's header needs no token machinery.
#include "batch/query_profile.hpp"
#include "scorers/byte_scorers.hpp"

namespace process {

void QueryProfile::DropCache::operator()(fuzz::QueryTokenCache* c) const noexcept { delete c; }

fuzz::QueryTokenCache* new_token_cache(Bytes query) { return new fuzz::QueryTokenCache(query); }

}  // namespace process
