// The process-wide worker pool: one oneTBB arena, created on first parallel
// use, with as many workers as SORVANE_NUM_THREADS says when it is set (read
// once, at most one per CPU this process may run on) and otherwise as many
// as those CPUs; see setting.hpp.
//
// Loops below a size threshold run inline on the caller's thread: for short
// work the hand-off costs more than it saves. An exception thrown by the body
// on any worker is rethrown on the calling thread after the loop has stopped.
// A loop started from inside another runs on the same arena.
#pragma once
#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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

// Per-index form of for_range.
template <class Body>
void for_each_index(size_t n, size_t grain, size_t threshold, Body&& body) {
    for_range(n, grain, threshold, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) body(i);
    });
}

}  // namespace parallel
