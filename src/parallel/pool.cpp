#include "parallel/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_group.h>

#include "parallel/setting.hpp"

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

// The pool's threads are the module's own, not oneTBB's. oneTBB starts its
// workers lazily, each new worker starting the next ones, and a worker that
// fails to start another (the address space or the thread limit exhausted)
// ends the process. So the arena reserves every slot for threads that join
// it from outside, oneTBB is never asked for a worker, and the calling
// thread starts the pool's threads itself, where a failure only means fewer
// threads: the loops run on those that started (on the calling thread alone
// when none did), and a later loop tries again for the missing ones.
//
// A thread joins the arena when a loop begins and takes its tasks, waiting
// there for a task it owns (its release). Once no loop has run for kIdle,
// a keeper thread releases them all and they sleep outside the arena until
// the next loop: a thread waiting inside the arena spins there for
// milliseconds before it sleeps, ten times as long as oneTBB's own workers,
// while calls in quick succession find the threads still there. Each thread
// makes its release before it joins, so that joining again needs no memory.
//
// oneTBB keeps no promise across fork(): a thread that holds one of the
// scheduler's locks at the moment of the fork leaves that lock held forever
// in the child. So unless a loop is running, the pool's threads are stopped
// and joined before every fork (a prepare handler), and the pool is built
// again on the next loop in either process. A fork that happens while a loop
// runs on another thread cannot wait for it: the child, whose scheduler may
// be left locked by threads it does not have, never enters oneTBB again and
// runs its loops inline (its own children too).
struct Worker {
    // idle: no thread; starting: a thread is on its way; joining: entering
    // the arena; serving: waiting in it for its release; leaving: released;
    // resting: out of the arena; gone: its thread gave up and ends.
    enum State { idle, starting, joining, serving, leaving, resting, gone } state = idle;
    pthread_t thread{};
    tbb::task_arena* arena = nullptr;
    tbb::task_handle* release = nullptr;  // valid while serving
};

std::mutex arena_mutex;  // guards the pool's state below
tbb::task_arena* the_arena = nullptr;
Worker* workers = nullptr;  // num_threads() - 1 places
pid_t arena_pid = 0;
size_t leases = 0;           // loops running now
bool forked_in_use = false;  // set by the prepare handler for the child
std::atomic<bool> unusable{false};  // this process may not enter oneTBB

// start_mutex guards the places' states and the flags below; lease holders
// take it after arena_mutex. The condition variables are never destroyed:
// threads of the pool still wait on them when the process exits, and
// destroying one waits for them.
std::mutex start_mutex;
std::condition_variable& changed = *new std::condition_variable;  // a state changed
std::condition_variable& wake = *new std::condition_variable;     // a loop began, or the pool stops
std::atomic<bool> active{false};   // threads join the arena (a loop ran lately)
bool stopping = false;             // threads end
bool loops_running = false;        // a lease is held
std::chrono::steady_clock::time_point last_end;  // when the last lease ended
bool keeper_running = false;       // else threads are released as the last loop ends
bool keeper_waiting = false;       // the keeper waits for a loop to end
pthread_t keeper_thread{};
std::condition_variable& keeper_cv = *new std::condition_variable;

constexpr std::chrono::microseconds kIdle{300};

void set_state(Worker& w, Worker::State state) noexcept {
    w.state = state;
    changed.notify_all();
}

void* serve(void* arg) noexcept {
    Worker& w = *static_cast<Worker*>(arg);
    // The C++ runtime's per-thread exception state lives in a thread-local
    // block that glibc allocates at its first use and, when that allocation
    // fails, ends the process: taken now, while the thread has just started,
    // not at the first std::bad_alloc of a task when memory has run out.
    [[maybe_unused]] volatile int taken = std::uncaught_exceptions();  // declared pure: kept by the volatile
    const pthread_t self = pthread_self();
    std::optional<tbb::task_group> group;
    std::optional<tbb::task_handle> release;
    try {
        group.emplace();
        release.emplace(group->defer([] {}));
    } catch (...) {
        std::lock_guard<std::mutex> lock(start_mutex);
        set_state(w, Worker::gone);
        return nullptr;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(start_mutex);
            if (!stopping && !active.load(std::memory_order_relaxed)) {
                set_state(w, Worker::resting);
                wake.wait(lock, [] { return stopping || active.load(std::memory_order_relaxed); });
            }
            if (stopping) break;
            set_state(w, Worker::joining);
        }
        bool released = false;
        try {
            w.arena->execute([&] {
                // With no slot free the arena hands the function to a thread
                // inside it, which must not stay here.
                if (!pthread_equal(pthread_self(), self)) return;
                {
                    std::lock_guard<std::mutex> lock(start_mutex);
                    if (stopping || !active.load(std::memory_order_relaxed)) return;
                    w.release = &*release;
                    set_state(w, Worker::serving);
                }
                released = true;
                group->wait();
            });
        } catch (...) {
        }
        if (released) {
            // The release ran: make the next one now.
            try {
                release.emplace(group->defer([] {}));
            } catch (...) {
                std::lock_guard<std::mutex> lock(start_mutex);
                set_state(w, Worker::gone);
                return nullptr;
            }
        }
        std::unique_lock<std::mutex> lock(start_mutex);
        set_state(w, Worker::resting);
        if (stopping) break;
        // No slot was free (other callers hold them all): try again in a
        // moment if the loop still runs.
        if (!released) wake.wait_for(lock, kIdle, [] { return stopping; });
    }
    std::lock_guard<std::mutex> lock(start_mutex);
    set_state(w, Worker::gone);
    return nullptr;
}

// Threads that exist (a place neither idle nor gone).
size_t alive() noexcept {
    std::lock_guard<std::mutex> lock(start_mutex);
    size_t n = 0;
    for (size_t i = 0; workers != nullptr && i < num_threads() - 1; ++i) {
        n += workers[i].state != Worker::idle && workers[i].state != Worker::gone;
    }
    return n;
}

// Joins the threads that gave up, freeing their places.
void reap() noexcept {
    for (size_t i = 0; workers != nullptr && i < num_threads() - 1; ++i) {
        Worker& w = workers[i];
        {
            std::lock_guard<std::mutex> lock(start_mutex);
            if (w.state != Worker::gone) continue;
        }
        pthread_join(w.thread, nullptr);
        std::lock_guard<std::mutex> lock(start_mutex);
        set_state(w, Worker::idle);
    }
}

void start_keeper(const pthread_attr_t& attr) noexcept;

// Starts the threads the pool lacks and waits until each has joined the arena
// or given up; stops at the first that cannot be started. Called as the first
// loop begins (`active` set), when no other loop runs.
void start_workers() noexcept {
    const size_t wanted = num_threads() - 1;
    reap();
    if (alive() >= wanted) return;
    if (workers == nullptr) {
        workers = new (std::nothrow) Worker[wanted];
        if (workers == nullptr) return;
    }
    size_t stack = 0;
    try {
        stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    } catch (...) {
        return;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    // At least the stack oneTBB gives its own workers: the scheduler takes
    // that size for granted when it decides how deep a thread may steal.
    if (stack != 0) (void)pthread_attr_setstacksize(&attr, stack);
    // Signals go to the interpreter's threads, never to these.
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, sync);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    {
        std::lock_guard<std::mutex> lock(start_mutex);
        start_keeper(attr);
    }
    for (size_t i = 0; i < wanted; ++i) {
        Worker& w = workers[i];
        {
            std::lock_guard<std::mutex> lock(start_mutex);
            if (w.state != Worker::idle) continue;
            w.arena = the_arena;
            set_state(w, Worker::starting);
        }
        if (pthread_create(&w.thread, &attr, serve, &w) != 0) {
            std::lock_guard<std::mutex> lock(start_mutex);
            set_state(w, Worker::idle);
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    {
        std::unique_lock<std::mutex> lock(start_mutex);
        for (size_t i = 0; i < wanted; ++i) {
            Worker& w = workers[i];
            changed.wait(lock, [&] { return w.state != Worker::starting && w.state != Worker::joining; });
        }
    }
    reap();
}

// The first loop begins: resting threads join the arena.
void begin_loops() noexcept {
    std::lock_guard<std::mutex> lock(start_mutex);
    loops_running = true;
    if (active.load(std::memory_order_relaxed)) return;
    active.store(true, std::memory_order_relaxed);
    wake.notify_all();
}

// Runs the releases of the serving threads; with start_mutex held. A release
// that cannot be handed over (memory ran out) leaves its thread serving.
void release_serving() noexcept {
    for (size_t i = 0; workers != nullptr && i < num_threads() - 1; ++i) {
        Worker& w = workers[i];
        if (w.state != Worker::serving) continue;
        try {
            the_arena->enqueue(std::move(*w.release));
        } catch (...) {
            continue;
        }
        set_state(w, Worker::leaving);
    }
}

// The last loop ended: the threads leave the arena after kIdle (the keeper
// sends them), or now.
void end_loops() noexcept {
    std::lock_guard<std::mutex> lock(start_mutex);
    loops_running = false;
    last_end = std::chrono::steady_clock::now();
    if (keeper_running) {
        if (keeper_waiting) keeper_cv.notify_one();
        return;
    }
    active.store(false, std::memory_order_relaxed);
    release_serving();
}

// The keeper: releases the threads once no loop has run for kIdle.
void* keep(void*) noexcept {
    std::unique_lock<std::mutex> lock(start_mutex);
    while (!stopping) {
        if (loops_running || !active.load(std::memory_order_relaxed)) {
            keeper_waiting = true;
            keeper_cv.wait(lock);
            keeper_waiting = false;
            continue;
        }
        const auto due = last_end + kIdle;
        if (std::chrono::steady_clock::now() < due) {
            keeper_cv.wait_until(lock, due);
            continue;
        }
        active.store(false, std::memory_order_relaxed);
        release_serving();
    }
    return nullptr;
}

// Starts the keeper if it does not run; without it, threads are released as
// the last loop ends.
void start_keeper(const pthread_attr_t& attr) noexcept {
    if (keeper_running) return;
    keeper_running = pthread_create(&keeper_thread, &attr, keep, nullptr) == 0;
}

// Ends and joins every thread of the pool, then drops the arena. False when
// a thread could not be released (memory ran out): the pool then keeps it.
bool stop_pool() noexcept {
    const size_t places = workers != nullptr ? num_threads() - 1 : 0;
    std::unique_lock<std::mutex> lock(start_mutex);
    stopping = true;
    active.store(false, std::memory_order_relaxed);
    wake.notify_all();
    keeper_cv.notify_one();
    if (keeper_running) {
        lock.unlock();
        pthread_join(keeper_thread, nullptr);
        lock.lock();
        keeper_running = false;
    }
    for (size_t i = 0; i < places; ++i) {
        changed.wait(lock, [&] { return workers[i].state != Worker::joining; });
    }
    release_serving();
    bool all = true;
    for (size_t i = 0; i < places; ++i) {
        Worker& w = workers[i];
        if (w.state == Worker::idle) continue;
        if (w.state == Worker::serving) {
            all = false;
            continue;
        }
        changed.wait(lock, [&] { return w.state == Worker::gone; });
        lock.unlock();
        pthread_join(w.thread, nullptr);
        lock.lock();
        set_state(w, Worker::idle);
    }
    stopping = false;
    if (!all) return false;
    lock.unlock();
    try {
        the_arena->terminate();
    } catch (...) {
    }
    delete the_arena;
    the_arena = nullptr;
    arena_pid = 0;
    return true;
}

void before_fork() noexcept {
    arena_mutex.lock();  // held across the fork; released by the handlers below
    forked_in_use = false;
    if (the_arena == nullptr || unusable.load(std::memory_order_relaxed) || arena_pid != getpid()) return;
    if (leases != 0 || !stop_pool()) forked_in_use = true;
}

void after_fork_in_parent() noexcept { arena_mutex.unlock(); }

void after_fork_in_child() noexcept {
    // Only the forking thread exists here. A pool left over from a loop
    // that ran during the fork refers to threads that do not exist, so it
    // is leaked rather than destroyed (destroying it would wait for them).
    if (forked_in_use) unusable.store(true, std::memory_order_relaxed);
    forked_in_use = false;
    the_arena = nullptr;
    workers = nullptr;  // the parent's threads' places, if any: leaked
    arena_pid = 0;
    leases = 0;
    active.store(false, std::memory_order_relaxed);
    stopping = false;
    loops_running = false;
    keeper_running = false;
    keeper_waiting = false;
    new (&keeper_cv) std::condition_variable();
    new (&start_mutex) std::mutex();
    new (&changed) std::condition_variable();
    new (&wake) std::condition_variable();
    new (&arena_mutex) std::mutex();
}

// Registered when the library is loaded, before any thread can be inside
// the pool's code: a fork that came between the pool's first use and a
// registration made then would copy arena_mutex locked into the child.
bool fork_handlers_registered = false;  // guarded by arena_mutex after loading

bool register_fork_handlers() noexcept {
    fork_handlers_registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    return fork_handlers_registered;
}

[[maybe_unused]] const bool registered_at_load = register_fork_handlers();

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
    return unusable.load(std::memory_order_relaxed) ? 1 : n;
}

ArenaLease::ArenaLease() noexcept : arena_(nullptr) {
    std::lock_guard<std::mutex> lock(arena_mutex);
    if (unusable.load(std::memory_order_relaxed)) return;
    if (arena_pid != 0 && arena_pid != getpid()) {
        // Forked without the handlers having run: the scheduler may be left
        // locked by threads this process does not have.
        unusable.store(true, std::memory_order_relaxed);
        return;
    }
    if (the_arena == nullptr) {
        if (!fork_handlers_registered && !register_fork_handlers()) return;
        const int slots = static_cast<int>(num_threads());
        tbb::task_arena* a = new (std::nothrow) tbb::task_arena(slots, static_cast<unsigned>(slots));
        if (a == nullptr) return;
        try {
            a->initialize();
        } catch (...) {
            delete a;
            return;
        }
        the_arena = a;
        arena_pid = getpid();
    }
    const bool first = leases == 0;
    if (first) {
        begin_loops();
        start_workers();
    }
    if (alive() == 0) {
        if (first) end_loops();
        return;
    }
    ++leases;
    arena_ = the_arena;
}

ArenaLease::~ArenaLease() {
    if (arena_ == nullptr) return;
    std::lock_guard<std::mutex> lock(arena_mutex);
    // A child forked inside a loop starts from zero.
    if (leases != 0 && --leases == 0) end_loops();
}

}  // namespace parallel
