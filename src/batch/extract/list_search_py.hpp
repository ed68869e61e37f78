// The list search of the extract roads: a run of positions scored in pieces,
// each into a bounded heap of its own (BestK), the pieces sharing one rising
// threshold and merging their heaps at the end, so that any split of the run
// over the pool gives the entries a sequential scan gives. Ratio and QRatio
// score eight choices at a time (ratio_run); every other scorer one at a
// time (score_text). Shared by the byte fast road's list roads, PyPy's packed
// road and the road of a query beyond ASCII, which say how a position is
// read; also the figures by which they choose between the calling thread,
// the pool with the lock kept and the pool with the lock released.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "batch/extract/entries_py.hpp"
#include "batch/extract/held_refs_py.hpp"
#include "batch/extract/request_py.hpp"
#include "batch/query_profile.hpp"
#include "batch/topk.hpp"
#include "parallel/pool.hpp"
#include "parallel/stop.hpp"

namespace process::extract {

// Single-thread work (ns, by the scorer rows' cost) below which the pool
// does not pay.
inline constexpr double kPoolWorkNs = 40'000.0;
// Scoring time (ns, per thread) up to which a call keeps the lock instead
// of taking references: the interpreter's default switch interval, so that
// another thread waits no longer than it would behind one running Python
// code.
inline constexpr double kHoldNs = 5'000'000.0;

#if !defined(PYPY_VERSION) && !defined(Py_GIL_DISABLED)
// Reading a text in place needs no call into the interpreter.
#define SV_HELD_LIST 1
#endif

// What a search's text(j, t) says of position j where choices may be
// missing: a text to score (in t), nothing to score, or a missing choice,
// which scores 0.0.
enum class Read : uint8_t { Text, Nothing, Missing };

// The search state shared by the pieces of one call.
struct ListSearch {
    // Positions count from `base`; only scores at or above `start` enter.
    ListSearch(const Request& r, const QueryProfile& profile, double start, uint64_t base = 0)
        : r(r),
          profile(profile),
          lanes(profile.pm_ready && (r.selector == ScorerType::Ratio || r.selector == ScorerType::QRatio)),
          base(base),
          threshold(start) {}
    ListSearch(const Request& r, const QueryProfile& profile) : ListSearch(r, profile, start_threshold(r.cutoff)) {}

    const Request& r;
    const QueryProfile& profile;
    const bool lanes;  // Ratio and QRatio score eight choices at a time from the prepared masks
    const uint64_t base;
    SharedThreshold threshold;
    std::mutex merge_mutex;
    std::vector<Scored> merged;  // positions

    // Scores positions [begin, end) into a heap of its own, then hands the
    // heap's entries over. text(j, t) gives position j's view: true, or
    // Read::Text, to score it.
    template <class TextAt>
    void piece(size_t begin, size_t end, parallel::Stop& stop, TextAt text) {
        parallel::Ticker tick(stop, kScanTick);
        // One pair of long texts can take seconds: the scorers poll the
        // call's stop inside it.
        parallel::StopScope scope(stop);
        BestK heap(r.limit);
        // Inlined at each of its calls: left to the compiler, it was a call
        // per kept score in some roads and not in others.
        auto keep = [&](size_t j, double score) __attribute__((always_inline)) {
            if (heap.offer({score, base + j}) && heap.full()) threshold.raise(heap.min_score());
        };
        auto read = [&](size_t j, Text& t) -> bool {
            if constexpr (std::is_same_v<std::invoke_result_t<TextAt&, size_t, Text&>, bool>) {
                return text(j, t);
            } else {
                const Read got = text(j, t);
                // A missing choice's 0.0 enters only while the threshold is 0.
                if (got == Read::Missing && !(threshold.load() > 0.0)) keep(j, 0.0);
                return got == Read::Text;
            }
        };
        ScoreScratch scratch;
        if (lanes) {
            ratio_run(
                profile, r.selector == ScorerType::QRatio, begin, end,
                [&](size_t j, std::span<const uint8_t>& c) {
                    tick();
                    Text t;
                    if (!read(j, t)) return false;
                    if (lanes_can_read(profile, t)) {
                        c = t.bytes();
                        return true;
                    }
                    // Wider texts are scored one at a time, beside the lanes.
                    if (const auto sc = score_text(profile, r.selector, t, threshold.load(), scratch)) keep(j, *sc);
                    return false;
                },
                [&] { return threshold.load(); }, keep);
        } else {
            Text t;
            for (size_t j = begin; j < end; ++j) {
                tick();
                if (!read(j, t)) continue;
                if (const auto sc = score_text(profile, r.selector, t, threshold.load(), scratch)) keep(j, *sc);
            }
        }
        add(heap.entries());
    }
    void add(const std::vector<Scored>& entries) {
        std::lock_guard<std::mutex> lock(merge_mutex);
        merged.insert(merged.end(), entries.begin(), entries.end());
    }
    // The best min(k, n) entries of all pieces, best first.
    const std::vector<Scored>& best() {
        sort_best_first(std::span<Scored>(merged));
        if (merged.size() > r.limit) merged.resize(static_cast<size_t>(r.limit));
        return merged;
    }
    // On the calling thread. Taking a reference to each of millions of
    // entries, scattered over the heap, takes a few hundred milliseconds:
    // the objects are fetched ahead and `stop` is polled between runs.
    void finish(const std::function<PyObject*(size_t)>& obj_at, Entries& out, parallel::Stop& stop) {
        const auto& b = best();
        out.v.reserve(b.size());
        parallel::Ticker tick(stop, 4096);
        for (size_t i = 0; i < b.size(); ++i) {
            tick();
            if (i + kAhead < b.size()) prefetch_object(obj_at(static_cast<size_t>(b[i + kAhead].index)), true);
            out.add(b[i].score, b[i].index, obj_at(static_cast<size_t>(b[i].index)));
        }
    }
    // Lanes wait in batches per length within a piece: pieces of some
    // thousands of choices keep most batches full.
    size_t grain() const noexcept { return lanes ? 4096 : 256; }
};

}  // namespace process::extract
