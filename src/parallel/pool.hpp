// The process-wide worker pool: one oneTBB arena, created on first parallel
// use, with as many workers as SORVANE_NUM_THREADS says when it is set (read
// once) and otherwise as many as the CPUs this process may run on.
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

// The arena; creates it on first use (and again in a child after fork, where
// the parent's worker threads do not exist).
tbb::task_arena& arena();

// Marks a loop running on the arena, for the fork handlers: a fork while no
// loop runs first lets the workers finish, so that the child starts a clean
// pool; a fork in the middle of a loop (another thread's) leaves the child
// running its loops inline, since the parent's scheduler state it inherits
// may name workers that do not exist there. nullptr: run inline.
tbb::task_arena* begin_loop();
void end_loop() noexcept;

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
    tbb::task_arena* a = begin_loop();
    if (a == nullptr) {
        body(size_t{0}, n);
        return;
    }
    struct End {
        ~End() { end_loop(); }
    } end;
    a->execute([&] {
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
