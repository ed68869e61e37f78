// The process-wide worker pool: one oneTBB arena, created on first parallel
// use, with as many slots as SORVANE_NUM_THREADS says when it is set (read
// once, at most one per CPU this process may run on) and otherwise as many
// as those CPUs; see setting.hpp.
//
// Loops below a size threshold run inline on the caller's thread: for short
// work the hand-off costs more than it saves. An exception thrown by the body
// on any worker is rethrown on the calling thread after the loop has stopped.
// A loop started from inside another runs on the same arena.
//
// Where the pool cannot be had (no thread could be started, memory ran out
// while making it, or this process was forked while a loop ran on another
// thread), every loop runs inline, as with one thread.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "parallel/stop.hpp"

namespace parallel {

// Worker count the pool has (or will have when it is created); 1 in a
// process that may not use the pool.
size_t num_threads() noexcept;

// Holds the arena for the duration of one loop; creates it on first use (and
// again after a fork). Empty (false) when the pool cannot be had: the loop
// then runs inline. While any lease is held a fork leaves the workers alone;
// otherwise the workers are stopped before the fork, so that no worker can
// hold a lock of the scheduler at the moment the child is made.
class ArenaLease {
public:
    ArenaLease() noexcept;
    ~ArenaLease();
    ArenaLease(const ArenaLease&) = delete;
    ArenaLease& operator=(const ArenaLease&) = delete;
    explicit operator bool() const noexcept { return arena_ != nullptr; }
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
    if (!lease) {
        body(size_t{0}, n);
        return;
    }
    lease.arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                          [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
    });
}

// Sorts [first, last) by `comp` on the pool, or inline below `threshold`
// elements. The order of elements that `comp` does not tell apart is not
// defined: give a comparator that is a strict total order for a
// deterministic result.
template <class It, class Comp>
void sort(It first, It last, Comp comp, size_t threshold) {
    const size_t n = static_cast<size_t>(last - first);
    if (n < threshold || num_threads() <= 1) {
        std::sort(first, last, comp);
        return;
    }
    ArenaLease lease;
    if (!lease) {
        std::sort(first, last, comp);
        return;
    }
    lease.arena().execute([&] { tbb::parallel_sort(first, last, comp); });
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
        } else if (ArenaLease lease; !lease) {
            body(size_t{0}, n);
        } else {
            std::atomic<size_t> next{0};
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

// Blocks 0 .. n-1 made on the pool and used on the calling thread in block
// order, for results too large to hold whole: `produce(block, slot)` runs
// on a worker and `consume(block, slot)` on the caller, the two meeting in
// `window` slots, so at most `window` blocks exist at any time. A block
// is handed to the pool only when its slot has been consumed, so no worker
// ever waits for the caller (a worker that blocked would hold a thread of
// the pool that other loops, on other threads, may be waiting for).
//
// The caller waits for a block through `around_wait(wait)`, which must call
// `wait()` and may release the caller's own locks meanwhile (the interpreter
// lock). `consume` returns false to stop early: no further block is started,
// the ones running are waited for, and nothing is consumed after it. An
// exception of `produce` stops the same way and is rethrown on the caller;
// one of `consume` is rethrown after the running blocks have ended.
//
// With one worker (or no pool) the caller makes each block itself, inside
// `around_wait`, just before using it.
//
// While it waits for a block the caller polls `stop` (its check may take the
// lock back for a moment, so the wait wakes at the stop's interval); once the
// stop is requested, no block is started or consumed, the running ones are
// waited for and Stopped is thrown. `produce` should poll the same stop in
// long blocks.
template <class Produce, class Consume, class AroundWait>
void ordered_blocks(size_t n, size_t window, Stop& stop, Produce&& produce, Consume&& consume,
                    AroundWait&& around_wait) {
    if (n == 0) return;
    if (window == 0) window = 1;
    std::optional<ArenaLease> lease;
    if (num_threads() > 1 && n > 1) lease.emplace();
    if (!lease || !*lease) {
        for (size_t b = 0; b < n; ++b) {
            around_wait([&] {
                stop.check();
                produce(b, size_t{0});
            });
            if (!consume(b, size_t{0})) return;
        }
        return;
    }
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::vector<size_t> made;  // per slot: 1 + the last block made in it
        size_t running = 0;
        bool stop = false;
        std::exception_ptr failure;
    } sh;
    sh.made.assign(window, 0);
    auto start = [&](size_t b) {
        {
            std::lock_guard<std::mutex> g(sh.m);
            ++sh.running;
        }
        auto task = [&sh, &produce, b, window] {
            std::exception_ptr failure;
            bool skip;
            {
                std::lock_guard<std::mutex> g(sh.m);
                skip = sh.stop;
            }
            if (!skip) {
                try {
                    produce(b, b % window);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            std::lock_guard<std::mutex> g(sh.m);
            if (failure && !sh.failure) sh.failure = failure;
            if (failure) sh.stop = true;
            sh.made[b % window] = b + 1;
            --sh.running;
            sh.cv.notify_all();
        };
        try {
            lease->arena().enqueue(std::move(task));
        } catch (...) {
            std::lock_guard<std::mutex> g(sh.m);
            --sh.running;
            throw;
        }
    };
    // Stops the pool's part and waits until no task refers to this frame.
    auto finish = [&] {
        std::unique_lock<std::mutex> g(sh.m);
        sh.stop = true;
        if (sh.running == 0) return;
        g.unlock();
        around_wait([&] {
            std::unique_lock<std::mutex> w(sh.m);
            sh.cv.wait(w, [&] { return sh.running == 0; });
        });
    };
    try {
        const size_t first = n < window ? n : window;
        for (size_t b = 0; b < first; ++b) start(b);
        for (size_t b = 0; b < n; ++b) {
            bool ready, failed;
            {
                std::lock_guard<std::mutex> g(sh.m);
                ready = sh.made[b % window] == b + 1;
                failed = sh.failure != nullptr;
            }
            if (!ready && !failed) {
                around_wait([&] {
                    for (;;) {
                        {
                            std::unique_lock<std::mutex> w(sh.m);
                            if (sh.cv.wait_for(w, Stop::kCheckInterval, [&] {
                                    return sh.made[b % window] == b + 1 || sh.failure != nullptr;
                                }))
                                return;
                        }
                        // Not under the mutex: the check may wait for the
                        // interpreter lock, and workers need the mutex to
                        // hand in their blocks.
                        if (stop.poll()) return;
                    }
                });
            }
            if (stop.requested()) throw Stopped{};
            {
                std::lock_guard<std::mutex> g(sh.m);
                if (sh.failure) break;
            }
            if (!consume(b, b % window)) break;
            if (b + window < n) start(b + window);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (sh.failure) std::rethrow_exception(sh.failure);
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
