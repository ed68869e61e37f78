// Fuzz target of the two JSON readers of the search area: metadata values and
// filters, and of what runs on what they build (evaluation, key sorting).
//
// Input: a filter text, a NUL byte, a metadata text (without the NUL, both
// are the whole input). Checked beyond "no crash, no sanitizer report":
// - a metadata value dumped as JSON reads back to the same dump;
// - a filter that reads evaluates to a definite answer on the value, and
//   its negation to the opposite;
// - sorting copies of the value by the filter's attribute paths returns a
//   permutation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hybrid/filter.hpp"
#include "hybrid/sort_keys.hpp"

namespace {

// A broken invariant stops the run where a debugger or libFuzzer sees it.
[[noreturn]] void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
    std::abort();
}

void collect_paths(const search::FilterNode& f, std::vector<search::SortKey>& keys) {
    if (f.left) collect_paths(*f.left, keys);
    if (f.right) collect_paths(*f.right, keys);
    if (!f.left && keys.size() < 4) keys.push_back({f.attribute, keys.size() % 2 == 1});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view filter_text = input.substr(0, nul);
    const std::string_view doc_text = nul == std::string_view::npos ? input : input.substr(nul + 1);

    search::json::Store docs(true);
    uint64_t root = 0;
    std::string error;
    const bool doc_ok = docs.parse(doc_text, root, error);
    if (!doc_ok && error.empty()) fail("a refused text has a message");
    std::vector<uint64_t> roots;
    if (doc_ok) {
        docs.finish();
        const std::string dump = search::dump_value(docs.value(root));
        search::json::Store again(true);
        uint64_t root2 = 0;
        std::string error2;
        if (!again.parse(dump, root2, error2)) fail("a dump reads back");
        if (search::dump_value(again.value(root2)) != dump) fail("a dump reads back unchanged");
        (void)search::to_lower_utf8(dump);
        roots.assign(5, root);
    }

    search::Filter filter;
    if (!search::parse_filter(filter_text, filter, error)) {
        if (error.empty()) fail("a refused filter has a message");
        return 0;
    }
    (void)search::dump_filter(*filter.root);
    if (!doc_ok) return 0;
    const bool yes = search::evaluate_filter_ast(*filter.root, docs.value(root));
    search::FilterNode negation{};
    negation.kind = search::FilterKind::not_;
    negation.left.reset(filter.root.release());
    if (search::evaluate_filter_ast(negation, docs.value(root)) == yes) fail("negation flips the answer");
    filter.root.reset(negation.left.release());

    std::vector<uint8_t> mask(roots.size());
    search::evaluate_mask(*filter.root, docs, roots, mask, SIZE_MAX);
    for (uint8_t m : mask)
        if (m != (yes ? 1 : 0)) fail("the mask holds the answer of each document");

    std::vector<search::SortKey> keys;
    collect_paths(*filter.root, keys);
    std::vector<size_t> order = search::sort_rows(docs, roots, keys);
    std::vector<bool> seen(roots.size(), false);
    for (size_t r : order) {
        if (r >= roots.size() || seen[r]) fail("the sort returns a permutation");
        seen[r] = true;
    }
    return 0;
}
