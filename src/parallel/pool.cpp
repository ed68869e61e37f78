#include "parallel/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <oneapi/tbb/global_control.h>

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

// oneTBB keeps no promise across fork(): a worker that holds one of the
// scheduler's locks at the moment of the fork leaves that lock held forever
// in the child, and the child's first parallel loop then hangs. So unless a
// loop is running, the workers are stopped and joined before every fork (a
// prepare handler), and the pool is built again on the next loop in either
// process. A fork that happens while a loop runs on another thread cannot
// wait for it; the child then drops the parent's arena without touching it.
std::mutex arena_mutex;
tbb::task_arena* the_arena = nullptr;
tbb::task_scheduler_handle* scheduler = nullptr;
pid_t arena_pid = 0;
size_t leases = 0;  // loops running now, guarded by arena_mutex

void stop_workers_before_fork() noexcept {
    arena_mutex.lock();  // held across the fork; released by the handlers below
    if (the_arena == nullptr || leases != 0 || arena_pid != getpid()) return;
    the_arena->terminate();
    delete the_arena;
    the_arena = nullptr;
    arena_pid = 0;
    if (scheduler != nullptr) {
        // Waits until every worker thread has exited.
        (void)tbb::finalize(*scheduler, std::nothrow);
        delete scheduler;
        scheduler = nullptr;
    }
}

void resume_in_parent() noexcept { arena_mutex.unlock(); }

void forget_arena_in_child() noexcept {
    // Only the forking thread exists here. An arena left over from a loop
    // that ran during the fork refers to workers that do not exist, so it
    // is leaked rather than destroyed (destroying it would wait for them).
    the_arena = nullptr;
    scheduler = nullptr;
    arena_pid = 0;
    leases = 0;
    new (&arena_mutex) std::mutex();
}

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

ArenaLease::ArenaLease() {
    std::lock_guard<std::mutex> lock(arena_mutex);
    if (the_arena == nullptr || arena_pid != getpid()) {
        static std::once_flag registered;
        std::call_once(registered,
                       [] { pthread_atfork(stop_workers_before_fork, resume_in_parent, forget_arena_in_child); });
        if (scheduler == nullptr) scheduler = new tbb::task_scheduler_handle(tbb::attach{});
        auto* a = new tbb::task_arena(static_cast<int>(num_threads()));
        a->initialize();
        the_arena = a;
        arena_pid = getpid();
    }
    ++leases;
    arena_ = the_arena;
}

ArenaLease::~ArenaLease() {
    std::lock_guard<std::mutex> lock(arena_mutex);
    if (leases != 0) --leases;  // a child forked inside a loop starts from zero
}

}  // namespace parallel
