#include "parallel/pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "parallel/setting.hpp"
#include "tls/runtime_tls.hpp"

namespace parallel {
namespace {

size_t cpus_available() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

std::string pending_notice;  // guarded by notice_mutex
std::mutex notice_mutex;

size_t configured_threads() noexcept {
    try {
        ThreadSetting setting = thread_setting(std::getenv("SORVANE_NUM_THREADS"), cpus_available());
        if (!setting.notice.empty()) {
            std::lock_guard<std::mutex> lock(notice_mutex);
            pending_notice = std::move(setting.notice);
            detail::notice_pending.store(true, std::memory_order_release);
        }
        return setting.threads;
    } catch (const std::bad_alloc&) {
        return cpus_available();  // the notice is lost, not the pool
    }
}

// The pool's threads are the module's own. The calling thread starts them
// itself, as a loop is posted, where a failure only means fewer threads: the
// loops run on those that started (on the calling thread alone when none
// did), and a later loop tries again for the missing ones. They never end
// (but for one that cannot take the C++ runtime's thread-local block as it
// starts); signals go to the interpreter's threads, never to these.
//
// A loop is a job in one of kPlaces places. A pool thread looks through the
// places for a job with a piece left and takes pieces until it has none;
// when no place had one it sleeps on `posted`, a futex every post and every
// new piece changes. The place's `inside` counts the threads that may be
// reading its job; the caller withdraws the job and waits for that count to
// reach zero before its frame ends.
//
// Waking sleeping threads is dear: on a virtual machine the caller's wake
// call for seven of them took 36 to 160 us, about as long as the whole loop
// of a short call. So a thread that has just worked
// in a loop stays awake for kStay, yielding, before it sleeps: calls that
// follow closely (a burst, a service's requests) find it awake and post
// without a wake call. It yields rather than pauses: a yielding thread gives
// way to any other runnable thread, and spinning without entering the kernel
// made calls spaced 1 to 5 ms apart half as slow again on such a machine.
// An idle pool spends nothing, as the stay ends kStay after the last loop.
//
// Across fork(): a sleeping pool thread holds nothing, and a working one
// holds only what its piece holds. The child has none of these threads: its
// handler forgets them and every posted job (their callers are gone too,
// except a caller that forked from its own stop's check, whose loop then
// ends with Forked), and the next loop starts new threads.
constexpr int kPlaces = 64;
constexpr std::chrono::microseconds kStay{150};

struct Place {
    std::atomic<detail::Job*> job{nullptr};
    std::atomic<uint32_t> inside{0};  // a futex: the withdrawing caller sleeps on it
    std::atomic<bool> taken{false};
    std::atomic<bool> waited{false};  // the caller sleeps on `inside`
};

Place places[kPlaces];
std::atomic<uint32_t> posted{0};    // a futex the idle threads sleep on
std::atomic<uint32_t> sleeping{0};  // threads asleep on it, or about to be
std::atomic<uint64_t> fork_count{0};

std::mutex start_mutex;            // guards starting threads; held across fork()
std::atomic<size_t> started{0};    // pool threads alive
std::atomic<uint32_t> starting{0};  // a futex: threads started that have not yet said whether they serve

long futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

// Yields until `posted` moves from `seen` (true) or kStay has passed.
bool stay_awake(uint32_t seen) noexcept {
    const auto until = std::chrono::steady_clock::now() + kStay;
    do {
        if (posted.load(std::memory_order_acquire) != seen) return true;
        sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return posted.load(std::memory_order_acquire) != seen;
}

void* serve(void*) noexcept {
    // The C++ runtime's thread-local block, taken before the thread runs a
    // piece (tls/runtime_tls.hpp). A thread that cannot have it ends here, not
    // counted: a loop waits for the pool's threads to make its blocks.
    const bool serves = tls::take_runtime_block();
    if (serves) started.fetch_add(1, std::memory_order_release);
    if (starting.fetch_sub(1, std::memory_order_acq_rel) == 1) futex(starting, FUTEX_WAKE_PRIVATE, 1, nullptr);
    if (!serves) return nullptr;
    bool worked = false;  // in the last look through the places
    for (;;) {
        const uint32_t seen = posted.load(std::memory_order_seq_cst);
        bool took = false;
        for (Place& p : places) {
            if (p.job.load(std::memory_order_relaxed) == nullptr) continue;
            p.inside.fetch_add(1, std::memory_order_seq_cst);
            if (detail::Job* job = p.job.load(std::memory_order_seq_cst)) took |= job->work(*job);
            if (p.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && p.waited.load(std::memory_order_seq_cst)) {
                futex(p.inside, FUTEX_WAKE_PRIVATE, 1, nullptr);
            }
        }
        if (took) {
            worked = true;
            continue;
        }
        if (std::exchange(worked, false) && stay_awake(seen)) continue;
        sleeping.fetch_add(1, std::memory_order_seq_cst);
        futex(posted, FUTEX_WAIT_PRIVATE, seen, nullptr);
        sleeping.fetch_sub(1, std::memory_order_relaxed);
    }
    return nullptr;
}

// Starts the threads the pool lacks; stops at the first that cannot be
// started. Returns once each thread it started serves or has ended.
void start_threads() noexcept {
    const size_t wanted = num_threads() - 1;
    if (started.load(std::memory_order_acquire) >= wanted) return;
    std::lock_guard<std::mutex> lock(start_mutex);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, sync);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    for (size_t n = started.load(std::memory_order_relaxed); n < wanted; ++n) {
        pthread_t thread;
        starting.fetch_add(1, std::memory_order_relaxed);
        if (pthread_create(&thread, &attr, serve, nullptr) != 0) {
            starting.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    for (uint32_t n; (n = starting.load(std::memory_order_acquire)) != 0;) {
        futex(starting, FUTEX_WAIT_PRIVATE, n, nullptr);
    }
}

void before_fork() noexcept { start_mutex.lock(); }

void after_fork_in_parent() noexcept { start_mutex.unlock(); }

void after_fork_in_child() noexcept {
    // Only the forking thread exists here.
    for (Place& p : places) {
        p.job.store(nullptr, std::memory_order_relaxed);
        p.inside.store(0, std::memory_order_relaxed);
        p.taken.store(false, std::memory_order_relaxed);
        p.waited.store(false, std::memory_order_relaxed);
    }
    sleeping.store(0, std::memory_order_relaxed);
    started.store(0, std::memory_order_relaxed);
    starting.store(0, std::memory_order_relaxed);
    fork_count.fetch_add(1, std::memory_order_relaxed);
    new (&start_mutex) std::mutex();
}

// Registered when the library is loaded, before any thread can be inside
// the pool's code: a fork that came between the pool's first use and a
// registration made then would copy start_mutex locked into the child.
[[maybe_unused]] const bool registered_at_load =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

ThreadSetting thread_setting(const char* text, size_t cpus) {
    if (text == nullptr) return {cpus, {}};
    std::string_view v(text);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    const std::string shown = "SORVANE_NUM_THREADS='" + std::string(text) + "'";
    const std::string cpu_words = std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs");
    bool digits = !v.empty();
    size_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        // Saturates: any value this large is capped below anyway.
        const size_t d = static_cast<size_t>(c - '0');
        n = n > (SIZE_MAX - d) / 10 ? SIZE_MAX : n * 10 + d;
    }
    if (!digits || n == 0) {
        return {cpus, shown + " is not a positive whole number; the pool uses the default of " +
                          std::to_string(cpus) + (cpus == 1 ? " thread" : " threads") + ", one per " +
                          "CPU this process may run on"};
    }
    if (n > cpus) {
        return {cpus, shown + " is more than the " + cpu_words + " this process may run on; the pool uses " +
                          std::to_string(cpus) + (cpus == 1 ? " thread" : " threads")};
    }
    return {n, {}};
}

std::string take_notice() {
    std::lock_guard<std::mutex> lock(notice_mutex);
    if (!detail::notice_pending.exchange(false, std::memory_order_acq_rel)) return {};
    return std::move(pending_notice);
}

size_t num_threads() noexcept {
    static const size_t n = configured_threads();
    return n;
}

namespace detail {

int post(Job& job) noexcept {
    if (num_threads() <= 1) return -1;
    start_threads();
    if (started.load(std::memory_order_acquire) == 0) return -1;
    for (int i = 0; i < kPlaces; ++i) {
        Place& p = places[i];
        if (p.taken.load(std::memory_order_relaxed) || p.taken.exchange(true, std::memory_order_acquire)) continue;
        p.job.store(&job, std::memory_order_seq_cst);
        return i;
    }
    return -1;  // as many loops as places run now: this one runs alone
}

void wake() noexcept {
    posted.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst) != 0) futex(posted, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void withdraw(int place) noexcept {
    Place& p = places[place];
    p.job.store(nullptr, std::memory_order_seq_cst);
    if (p.inside.load(std::memory_order_seq_cst) != 0) {
        p.waited.store(true, std::memory_order_seq_cst);
        for (uint32_t n; (n = p.inside.load(std::memory_order_seq_cst)) != 0;) {
            futex(p.inside, FUTEX_WAIT_PRIVATE, n, nullptr);
        }
        p.waited.store(false, std::memory_order_relaxed);
    }
    p.taken.store(false, std::memory_order_release);
}

uint64_t forks() noexcept { return fork_count.load(std::memory_order_relaxed); }

void wait_for_change(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds timeout) noexcept {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec ts{static_cast<time_t>(s.count()), static_cast<long>((timeout - s).count())};
    futex(word, FUTEX_WAIT_PRIVATE, seen, &ts);
}

void wake_waiter(std::atomic<uint32_t>& word) noexcept { futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr); }

}  // namespace detail
}  // namespace parallel
