// PyPy's packed road, for the byte fast road: under PyPy, a list of
// kPackedMin texts or more that C code does not yet read in place is packed
// by PyPy itself (cabi::pypy_pack_texts: blobs of UTF-8 texts, or bytes,
// separated by NULs, a slice at a time, all the slices taken in one step) and
// scored from the blobs by the list search on the pool, the lock released;
// the result tuples are made from the slices (packed_answer).
//
// It reads no Python object once the texts are packed, so no borrowed item
// is read after a check, and it never goes back to the list by index: the
// result is made from the items as they were packed (held by the packed
// texts' `keep`).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "batch/extract/entries_py.hpp"
#include "batch/extract/list_search_py.hpp"
#include "batch/extract/roads_py.hpp"
#include "cabi/number_lists_py.hpp"
#include "parallel/pool.hpp"
#include "py/allow_threads.hpp"
#include "types/seq.hpp"

// PYPY_VERSION comes with the interpreter's headers, included above.
#ifdef PYPY_VERSION
namespace process::extract {

using py::Ref;
using py::Result;

// The result of a search over a packed list; std::nullopt when the list
// cannot be packed, or a text holds a NUL of its own (its blob then splits
// into more texts than its slice had items), and the caller reads the list
// in place. A first pass on the pool finds where each run of grain() texts
// starts; each run is then one piece of the pool's work, split into its
// texts as the piece reads them (a table of all the texts would cost more
// in fresh memory than the split).
Result<std::optional<Ref>> packed_road(const Request& r, const QueryProfile& profile) {
    SV_TRY(auto packed, cabi::pypy_pack_texts(r.choices));
    if (!packed) return std::optional<Ref>();
    ListSearch search(r, profile);
    const size_t grain = search.grain();
    const auto& blobs = packed->blobs;
    struct Run {
        const char* at = nullptr;
        const char* end = nullptr;  // of its blob
        size_t first = 0, count = 0;
    };
    // Blob k holds the texts from first_item[k], in runs[first_run[k], first_run[k + 1]).
    std::vector<size_t> first_item(blobs.size() + 1, 0), first_run(blobs.size() + 1, 0);
    for (size_t k = 0; k < blobs.size(); ++k) {
        first_item[k + 1] = first_item[k] + blobs[k].items;
        first_run[k + 1] = first_run[k] + (blobs[k].items + grain - 1) / grain;
    }
    std::vector<Run> runs(first_run.back());
    std::atomic<bool> split_wrong{false};
    {
        py::AllowThreads nogil(*r.interrupt);
        parallel::Stop& stop = *r.interrupt;
        parallel::for_range(blobs.size(), 1, 0, stop, [&](size_t kb, size_t ke) {
            for (size_t k = kb; k < ke; ++k) {
                const char* s = blobs[k].data;
                const char* const end = s + blobs[k].size;
                const size_t items = blobs[k].items;
                for (size_t i = 0; i < items; ++i) {
                    if (i % grain == 0)
                        runs[first_run[k] + i / grain] = {s, end, first_item[k] + i, std::min(grain, items - i)};
                    const auto* e = static_cast<const char*>(std::memchr(s, 0, static_cast<size_t>(end - s)));
                    if ((e == nullptr) != (i + 1 == items)) {
                        split_wrong.store(true, std::memory_order_relaxed);
                        break;
                    }
                    s = e == nullptr ? end : e + 1;
                }
            }
        });
        if (split_wrong.load()) return std::optional<Ref>();
        const auto& skipped = packed->skipped;
        parallel::for_range(runs.size(), 1, 0, stop, [&](size_t rb, size_t re) {
            for (size_t k = rb; k < re; ++k) {
                const char* s = runs[k].at;
                const char* const end = runs[k].end;
                auto skip = std::lower_bound(skipped.begin(), skipped.end(), runs[k].first);
                search.piece(runs[k].first, runs[k].first + runs[k].count, stop, [&](size_t j, Text& t) {
                    const auto* e = static_cast<const char*>(std::memchr(s, 0, static_cast<size_t>(end - s)));
                    if (e == nullptr) e = end;
                    const auto n = static_cast<size_t>(e - s);
                    t = {s, n, packed->is_bytes ? Form::Raw : types::is_ascii(s, n) ? Form::Ascii : Form::Utf8};
                    s = e + 1;
                    if (skip == skipped.end() || *skip != j) return true;
                    ++skip;
                    return false;
                });
            }
        });
    }
    return packed_answer(*packed, search.best());
}

}  // namespace process::extract
#endif
