// Stopping a long call early: the cancellation token every long loop polls.
//
// A `Stop` belongs to one call. The thread that made it (the owner: the
// caller's thread) runs its `check` from time to time, at most once per
// `kCheckInterval` of clock; the check says whether the call must end (the
// binding's check asks the interpreter whether a signal handler raised). Any
// other thread only reads the flag the owner sets, so workers never run the
// check and never touch anything but one atomic load.
//
// A loop that sees the flag throws `Stopped`; the exception unwinds the core
// like std::bad_alloc does (so cores keep their state as they would on
// exhaustion) and, thrown on a worker, ends the parallel loop it runs in and
// is rethrown on the caller's thread. The binding turns it into the exception
// its check recorded.
//
// Polling costs one decrement per item through a `Ticker`; the clock is read
// only every `every` items, so `every` is chosen per loop to make that a few
// microseconds of work or more.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

namespace parallel {

struct Stopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

// Thrown in a child process by a loop that was running on the thread that
// forked it: the pieces the parent's pool threads held are lost.
struct Forked : std::exception {
    const char* what() const noexcept override {
        return "the process was forked while this call ran on the worker pool; the call cannot finish in the "
               "child";
    }
};

namespace detail {
// Loops this thread has posted to the pool and not yet withdrawn.
inline thread_local unsigned posted_here = 0;
// Counts the forks this process came out of as a child.
uint64_t forks() noexcept;
}  // namespace detail

class Stop {
public:
    using Check = bool (*)(void* ctx) noexcept;
    static constexpr std::chrono::milliseconds kCheckInterval{10};

    // A token that never stops: for callers that cannot be interrupted
    // (tests of the core, nested work that has no caller of its own).
    Stop() noexcept = default;
    Stop(Check check, void* ctx) noexcept
        : check_(check), ctx_(ctx), owner_(std::this_thread::get_id()),
          next_(std::chrono::steady_clock::now() + kCheckInterval) {}
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    // True once the call must end. Any thread; on the owner thread it runs
    // the check when its interval has passed.
    bool poll() noexcept {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (check_ == nullptr || std::this_thread::get_id() != owner_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + kCheckInterval;
        // A signal handler run by the check may fork. In the child a loop
        // that this thread runs on the pool has lost the pieces the pool's
        // threads held, and locks they held stay held: it must end at once.
        const bool on_pool = detail::posted_here != 0;
        const uint64_t forks = on_pool ? detail::forks() : 0;
        const bool raised = check_(ctx_);
        if (on_pool && detail::forks() != forks) forked_.store(true, std::memory_order_relaxed);
        if (!raised && !forked()) return false;
        request();
        return true;
    }
    // poll(), throwing Stopped when the call must end (Forked in a child
    // forked during a check while this thread ran a loop on the pool).
    void check() {
        if (!poll()) return;
        if (forked()) throw Forked{};
        throw Stopped{};
    }
    bool forked() const noexcept { return forked_.load(std::memory_order_relaxed); }
    // Throws what check() throws once the call must end.
    void throw_if_requested() const {
        if (forked()) throw Forked{};
        if (requested()) throw Stopped{};
    }
    // check() as a call the compiler cannot see into, for the hot loops of
    // kernels: inlined, the poll's code changed how the loop around it was
    // compiled and slowed it by a fifth.
    [[gnu::noinline]] void check_outlined() { check(); }
    bool requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    void request() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    // Whether the calling thread is the one that runs the check.
    bool on_owner() const noexcept { return check_ != nullptr && std::this_thread::get_id() == owner_; }

    // The token of code that no caller can interrupt.
    static Stop& never() noexcept {
        static Stop none;
        return none;
    }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<bool> forked_{false};
    Check check_ = nullptr;
    void* ctx_ = nullptr;
    std::thread::id owner_{};
    std::chrono::steady_clock::time_point next_{};  // the owner's alone
};

namespace detail {
inline thread_local Stop* current = nullptr;
}

// The stop of the call this thread runs, for kernels deep inside layers that
// pass none (the ratio scorers' window search, reached from half of them
// along several roads): Stop::never() unless a StopScope is alive on the
// thread. The batch functions set one on the workers that score for them
// (where a poll only reads the stop's flag).
inline Stop& current_stop() noexcept { return detail::current != nullptr ? *detail::current : Stop::never(); }

class StopScope {
public:
    explicit StopScope(Stop& stop) noexcept : previous_(detail::current) { detail::current = &stop; }
    ~StopScope() { detail::current = previous_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    Stop* previous_;
};

// Polls a Stop once every `every` calls; throws Stopped when it is set.
class Ticker {
public:
    Ticker(Stop& stop, uint32_t every) noexcept : stop_(stop), every_(every == 0 ? 1 : every), left_(every_) {}
    void operator()() {
        if (--left_ != 0) return;
        left_ = every_;
        stop_.check_outlined();
    }

private:
    Stop& stop_;
    uint32_t every_;
    uint32_t left_;
};

}  // namespace parallel
