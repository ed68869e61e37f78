// The general road of extraction scores through the bodies of the Python
// scorer functions.
#include "batch/batch_py.hpp"
#include "scorers/scorers_py.hpp"

namespace process {

ScorerBody scorer_body(ScorerType selector) noexcept {
    static constexpr ScorerBody bodies[] = {
        fuzz::fuzz_ratio,
        fuzz::fuzz_qratio,
        fuzz::fuzz_wratio,
        fuzz::fuzz_partial_ratio,
        fuzz::fuzz_token_sort_ratio,
        fuzz::fuzz_partial_token_sort_ratio,
        fuzz::fuzz_token_set_ratio,
        fuzz::fuzz_partial_token_set_ratio,
        fuzz::fuzz_token_ratio,
        fuzz::fuzz_partial_token_ratio,
    };
    const auto i = static_cast<size_t>(selector);
    return i < std::size(bodies) ? bodies[i] : nullptr;
}

}  // namespace process
