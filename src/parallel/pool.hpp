// The process-wide worker pool: threads of the module's own, started on first
// parallel use, as many (with the calling thread) as SORVANE_NUM_THREADS says
// when it is set (read once, at most one per CPU this process may run on) and
// otherwise as many as those CPUs; see setting.hpp.
//
// A loop is posted to the pool as a job; the calling thread and every pool
// thread that finds the job take its pieces from a shared counter until none
// is left. A pool thread that finds no piece anywhere sleeps on a futex,
// after staying awake (yielding) for 150 us when it has just worked in a
// loop, so that calls close together find it awake; an idle pool spends no
// CPU. Loops below a size threshold run inline on the caller's thread: for
// short work the hand-off costs more than it saves. An exception thrown by
// the body on any thread is rethrown on the calling thread after the loop
// has stopped. A loop started from inside another is posted too, and the
// caller of each waits only for the threads inside its own pieces.
//
// Where the pool cannot be had (no thread could be started), every loop runs
// inline, as with one thread. A process forked while a loop ran has none of
// the pool's threads; it starts new ones at its next loop. A loop whose own
// calling thread forked (a signal handler run by its stop's check) cannot
// have the pieces that the parent's threads held: in the child it throws
// Forked.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "parallel/stop.hpp"

namespace parallel {

// Worker count the pool has (or will have when it is created), the calling
// thread included.
size_t num_threads() noexcept;

namespace detail {

// A loop's share of work as the pool's threads see it.
struct Job {
    // Takes pieces until none is left for a pool thread; true when it took any.
    bool (*work)(Job&) noexcept;
};

// Posts `job`: pool threads take its pieces from now on. The place it holds,
// or -1 when the pool cannot be had (the caller then runs the loop alone).
int post(Job& job) noexcept;
// Wakes sleeping pool threads: a posted job has new pieces.
void wake() noexcept;
// Withdraws the job at `place` and waits until no pool thread is inside it.
void withdraw(int place) noexcept;
// Sleeps until `word` differs from `seen`, wake_waiter is called on it, or
// `timeout` has passed.
void wait_for_change(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds timeout) noexcept;
// Wakes the thread sleeping in wait_for_change on `word`, if any.
void wake_waiter(std::atomic<uint32_t>& word) noexcept;

// A posted job, withdrawn when this ends; throws Forked from finish() in a
// child forked meanwhile by the posting thread.
class Posting {
public:
    explicit Posting(Job& job) noexcept : place_(post(job)), forks_(forks()) {
        if (place_ >= 0) ++posted_here;
    }
    ~Posting() { end(); }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;
    explicit operator bool() const noexcept { return place_ >= 0; }
    void end() noexcept {
        if (place_ < 0) return;
        withdraw(place_);
        --posted_here;
        place_ = -1;
    }
    bool forked() const noexcept { return forks() != forks_; }
    void finish() {
        end();
        if (forked()) throw Forked{};
    }

private:
    int place_;
    uint64_t forks_;
};

// Pieces [0, n) of `grain` indices from a shared counter; the first
// exception of any thread ends the handing out and is kept for the caller.
template <class Body>
struct RangeJob : Job {
    RangeJob(size_t n, size_t grain, Body& body, Stop* stop) noexcept
        : Job{&RangeJob::take_pieces}, n(n), grain(grain), body(body), stop(stop) {}

    // A pool thread's share: reads only the stop's flag.
    static bool take_pieces(Job& job) noexcept {
        auto& self = static_cast<RangeJob&>(job);
        bool took = false;
        while (!self.failed.load(std::memory_order_relaxed)) {
            if (self.stop != nullptr && self.stop->requested()) break;
            if (!self.piece()) break;
            took = true;
        }
        return took;
    }
    // The caller's share: polls the stop (running its check) between pieces.
    void run_on_caller() {
        while (!failed.load(std::memory_order_relaxed)) {
            if (stop != nullptr) stop->check();
            if (!piece()) return;
        }
    }
    bool piece() noexcept {
        if (next.load(std::memory_order_relaxed) >= n) return false;
        const size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
        if (begin >= n) return false;
        try {
            body(begin, std::min(n, begin + grain));
        } catch (...) {
            fail(std::current_exception());
        }
        return true;
    }
    void fail(std::exception_ptr e) noexcept {
        if (!failed.exchange(true, std::memory_order_acq_rel)) failure = std::move(e);
    }

    const size_t n, grain;
    Body& body;
    Stop* stop;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written once, by the thread that set `failed`
};

// Runs a RangeJob on the pool and the calling thread. False when the pool
// could not be had: nothing ran.
template <class Body>
bool run_range(size_t n, size_t grain, Body& body, Stop* stop) {
    RangeJob<Body> job(n, grain, body, stop);
    Posting posting(job);
    if (!posting) return false;
    wake();
    try {
        job.run_on_caller();
    } catch (...) {
        job.fail(std::current_exception());
    }
    posting.finish();
    if (job.failure) std::rethrow_exception(job.failure);
    return true;
}

}  // namespace detail

// Runs body(begin, end) over sub-ranges of [0, n) of at least `grain`
// indices (the last may be shorter). Runs inline when n < threshold or the
// pool has one worker.
template <class Body>
void for_range(size_t n, size_t grain, size_t threshold, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const size_t threads = num_threads();
    if (n < threshold || n <= grain || threads <= 1) {
        body(size_t{0}, n);
        return;
    }
    // A few pieces per thread: fewer hand-offs than pieces of `grain`, and
    // still room to even out pieces of unequal cost.
    const size_t piece = std::max(grain, (n + threads * 4 - 1) / (threads * 4));
    if (!detail::run_range(n, piece, body, nullptr)) body(size_t{0}, n);
}

// Sorts [first, last) by `comp` on the pool, or inline below `threshold`
// elements: runs sorted on the pool, then merged pairwise, a round at a
// time. The order of elements that `comp` does not tell apart is not
// defined: give a comparator that is a strict total order for a
// deterministic result.
template <class It, class Comp>
void sort(It first, It last, Comp comp, size_t threshold) {
    const size_t n = static_cast<size_t>(last - first);
    const size_t threads = num_threads();
    if (n < threshold || threads <= 1 || n < 2 * threads) {
        std::sort(first, last, comp);
        return;
    }
    size_t runs = 1;
    while (runs < threads * 2) runs *= 2;
    auto at = [&](size_t run) { return first + static_cast<std::ptrdiff_t>(n * run / runs); };
    for_range(runs, 1, 0, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) std::sort(at(r), at(r + 1), comp);
    });
    for (size_t width = 1; width < runs; width *= 2) {
        for_range(runs / (2 * width), 1, 0, [&](size_t b, size_t e) {
            for (size_t m = b; m < e; ++m) {
                const size_t r = m * 2 * width;
                std::inplace_merge(at(r), at(r + width), at(r + 2 * width), comp);
            }
        });
    }
}

// for_range for a loop that `stop` may end. The pieces of `grain` indices are
// handed out one at a time from a shared counter and the stop is polled
// between them, so a stopped loop ends within one piece per thread, and the
// caller's thread, which runs the stop's check, keeps taking pieces (and
// checking) until none is left. Where one piece can be long, `body` polls
// the stop inside it too (a Ticker). Throws Stopped when the stop was
// requested, even if the last piece ended without noticing.
template <class Body>
void for_range(size_t n, size_t grain, size_t threshold, Stop& stop, Body&& body) {
    if (grain == 0) grain = 1;
    if (n != 0) {
        const size_t pieces = n / grain + (n % grain != 0);
        if (n < threshold || std::min(num_threads(), pieces) <= 1 || !detail::run_range(n, grain, body, &stop)) {
            body(size_t{0}, n);
        }
    }
    stop.throw_if_requested();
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
    auto alone = [&] {
        for (size_t b = 0; b < n; ++b) {
            around_wait([&] {
                stop.check();
                produce(b, size_t{0});
            });
            if (!consume(b, size_t{0})) return;
        }
    };
    if (num_threads() <= 1 || n == 1) return alone();
    // Pool threads take block `next` while it is below `limit`; the caller
    // raises the limit as it consumes, and sleeps on `made_count` meanwhile.
    struct Blocks : detail::Job {
        Produce& produce;
        size_t n, window;
        std::unique_ptr<std::atomic<size_t>[]> made;  // per slot: 1 + the last block made in it
        std::atomic<size_t> next{0}, limit{0};
        std::atomic<bool> halt{false}, failed{false};
        std::exception_ptr failure;  // written once, by the thread that set `failed`
        std::atomic<uint32_t> made_count{0};

        Blocks(Produce& p, size_t n, size_t window)
            : Job{&Blocks::take}, produce(p), n(n), window(window),
              made(new std::atomic<size_t>[window]()), limit(std::min(n, window)) {}
        static bool take(detail::Job& job) noexcept {
            auto& self = static_cast<Blocks&>(job);
            bool took = false;
            for (;;) {
                if (self.halt.load(std::memory_order_relaxed)) return took;
                size_t b = self.next.load(std::memory_order_relaxed);
                if (b >= self.limit.load(std::memory_order_acquire)) return took;
                if (!self.next.compare_exchange_weak(b, b + 1, std::memory_order_relaxed)) continue;
                took = true;
                try {
                    self.produce(b, b % self.window);
                } catch (...) {
                    if (!self.failed.exchange(true, std::memory_order_acq_rel)) self.failure = std::current_exception();
                    self.halt.store(true, std::memory_order_relaxed);
                }
                self.made[b % self.window].store(b + 1, std::memory_order_release);
                self.made_count.fetch_add(1, std::memory_order_release);
                detail::wake_waiter(self.made_count);
            }
        }
    };
    std::optional<Blocks> job;
    try {
        job.emplace(produce, n, window);
    } catch (const std::bad_alloc&) {
        return alone();
    }
    detail::Posting posting(*job);
    if (!posting) return alone();
    detail::wake();
    // Stops the pool's part and waits until no thread is inside the job.
    auto finish = [&] {
        job->halt.store(true, std::memory_order_relaxed);
        around_wait([&] { posting.end(); });
        if (posting.forked()) throw Forked{};
    };
    try {
        for (size_t b = 0; b < n; ++b) {
            auto ready = [&] {
                return job->made[b % window].load(std::memory_order_acquire) == b + 1 ||
                       job->failed.load(std::memory_order_acquire);
            };
            if (!ready()) {
                around_wait([&] {
                    for (;;) {
                        const uint32_t seen = job->made_count.load(std::memory_order_acquire);
                        if (ready()) return;
                        detail::wait_for_change(job->made_count, seen, Stop::kCheckInterval);
                        if (ready() || stop.poll() || posting.forked()) return;
                    }
                });
            }
            if (posting.forked()) throw Forked{};
            stop.throw_if_requested();
            if (job->failed.load(std::memory_order_acquire)) break;
            if (!consume(b, b % window)) break;
            if (b + window < n) {
                job->limit.store(b + window + 1, std::memory_order_release);
                detail::wake();
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (job->failure) std::rethrow_exception(job->failure);
    // consume() ends the loop early when its own poll finds the stop set;
    // a fork found there has no exception of the check's to end the call.
    if (stop.forked()) throw Forked{};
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
