// An immutable list of document texts, stored once in one arena.
//
// The BM25 indexes, the hybrid index built around one and the join keep their
// documents here and share them through a `CorpusPtr` instead of copying:
// a text is a view into the arena, valid for as long as any holder keeps the
// corpus alive. Built by appending; never changed once shared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/huge_pages.hpp"

namespace search {

class Corpus {
public:
    Corpus() = default;

    // Builder side, before the corpus is shared.
    // A large arena is faulted in on the pool (with huge pages where the
    // system gives them on request) before the texts are copied in: its
    // faults cost the one copying thread as much as the copy itself.
    void reserve(size_t docs, size_t bytes) {
        ends_.reserve(docs);
        arena_.reserve(bytes);
        utils::fault_in_on_pool(utils::ask_for_huge_pages(arena_.data(), bytes));
    }
    void push_back(std::string_view text) {
        arena_.append(text);
        ends_.push_back(arena_.size());
    }

    size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::string_view operator[](size_t i) const noexcept {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(arena_.data() + begin, ends_[i] - begin);
    }
    // Bytes of text (UTF-8), and bytes held including the offsets.
    size_t text_bytes() const noexcept { return arena_.size(); }
    size_t memory_bytes() const noexcept { return arena_.capacity() + ends_.capacity() * sizeof(uint64_t); }

private:
    std::string arena_;
    std::vector<uint64_t> ends_;  // end offset of each text
};

using CorpusPtr = std::shared_ptr<const Corpus>;

}  // namespace search
