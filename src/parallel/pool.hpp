// The process-wide worker pool: one oneTBB arena, created on first parallel
// use, with as many workers as SORVANE_NUM_THREADS says when it is set (read
// once) and otherwise as many as the CPUs this process may run on.
//
// Loops below a size threshold run inline on the caller's thread: for short
// work the hand-off costs more than it saves. An exception thrown by the body
// on any worker is rethrown on the calling thread after the loop has stopped.
// A loop started from inside another runs on the same arena.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "parallel/stop.hpp"

namespace parallel {

// Worker count the pool has (or will have when it is created).
size_t num_threads() noexcept;

// Holds the arena for the duration of one loop; creates it on first use (and
// again after a fork). While any lease is held a fork leaves the workers
// alone; otherwise the workers are stopped before the fork, so that no worker
// can hold a lock of the scheduler at the moment the child is made.
class ArenaLease {
public:
    ArenaLease();
    ~ArenaLease();
    ArenaLease(const ArenaLease&) = delete;
    ArenaLease& operator=(const ArenaLease&) = delete;
    tbb::task_arena& arena() const noexcept { return *arena_; }

private:
    tbb::task_arena* arena_;
};

// Runs body(begin, end) over sub-ranges of [0, n) of at least `grain`
// indices. Runs inline when n < threshold or the pool has one worker.
template <class Body>
void for_range(size_t n, size_t grain, size_t threshold, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n < threshold || n <= grain || num_threads() <= 1) {
        body(size_t{0}, n);
        return;
    }
    ArenaLease lease;
    lease.arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                          [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
    });
}

// for_range for a loop that `stop` may end. The pieces of `grain` indices are
// handed out one at a time from a shared counter and the stop is polled
// between them, so a stopped loop ends within one piece per worker, and the
// caller's thread, which runs the stop's check, keeps taking pieces (and
// checking) until none is left. Where one piece can be long, `body` polls
// the stop inside it too (a Ticker). Throws Stopped when the stop was
// requested, even if the last piece ended without noticing.
template <class Body>
void for_range(size_t n, size_t grain, size_t threshold, Stop& stop, Body&& body) {
    if (grain == 0) grain = 1;
    if (n != 0) {
        const size_t pieces = n / grain + (n % grain != 0);
        const size_t workers = std::min(num_threads(), pieces);
        if (n < threshold || workers <= 1) {
            body(size_t{0}, n);
        } else {
            std::atomic<size_t> next{0};
            ArenaLease lease;
            lease.arena().execute([&] {
                tbb::parallel_for(
                    tbb::blocked_range<size_t>(0, workers, 1),
                    [&](const tbb::blocked_range<size_t>&) {
                        for (;;) {
                            stop.check();
                            const size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
                            if (begin >= n) return;
                            body(begin, std::min(n, begin + grain));
                        }
                    },
                    tbb::simple_partitioner{});
            });
        }
    }
    if (stop.requested()) throw Stopped{};
}

// Per-index form of for_range.
template <class Body>
void for_each_index(size_t n, size_t grain, size_t threshold, Body&& body) {
    for_range(n, grain, threshold, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) body(i);
    });
}

// Per-index form of the stoppable for_range; the stop is polled every
// `every` indices inside a piece.
template <class Body>
void for_each_index(size_t n, size_t grain, size_t threshold, Stop& stop, uint32_t every, Body&& body) {
    for_range(n, grain, threshold, stop, [&](size_t begin, size_t end) {
        Ticker tick(stop, every);
        for (size_t i = begin; i < end; ++i) {
            tick();
            body(i);
        }
    });
}

}  // namespace parallel
