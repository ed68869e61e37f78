#include "parallel/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <oneapi/tbb/global_control.h>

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

size_t configured_threads() noexcept {
    if (const char* env = std::getenv("SORVANE_NUM_THREADS")) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(env, &end, 10);
        // A value that is not a positive whole number is ignored rather than
        // turned into a pool of zero or of billions of threads.
        if (end != env && *end == '\0' && v > 0 && v <= 4096) return static_cast<size_t>(v);
    }
    return cpus_available();
}

std::mutex arena_mutex;
tbb::task_arena* the_arena = nullptr;
// Held while the arena exists: lets a fork wait for the workers to end.
tbb::task_scheduler_handle* the_handle = nullptr;
pid_t arena_pid = 0;
size_t active_loops = 0;     // under arena_mutex
bool inline_only = false;    // this process was forked during a loop
bool fork_was_unsafe = false;

void before_fork() noexcept {
    arena_mutex.lock();  // held across the fork: no arena appears meanwhile
    fork_was_unsafe = false;
    if (the_arena == nullptr || arena_pid != getpid()) return;
    if (active_loops != 0) {
        fork_was_unsafe = true;
        return;
    }
    // No loop runs: end the workers, so that the child inherits no
    // scheduler with threads it does not have. The parent starts new ones
    // on its next loop.
    delete the_arena;
    the_arena = nullptr;
    if (the_handle != nullptr) {
        (void)tbb::finalize(*the_handle, std::nothrow);
        delete the_handle;
        the_handle = nullptr;
    }
}

void after_fork_in_parent() noexcept { arena_mutex.unlock(); }

void after_fork_in_child() noexcept {
    // The child has only the forking thread. Whatever is left of the
    // parent's arena refers to workers that do not exist here; it is leaked
    // rather than destroyed, since destroying it would wait for them.
    if (the_arena != nullptr) inline_only = true;
    if (fork_was_unsafe) inline_only = true;
    the_arena = nullptr;
    the_handle = nullptr;
    arena_pid = 0;
    active_loops = 0;
    // The mutex was locked by the forking thread; in the child nobody else
    // exists to hold it.
    new (&arena_mutex) std::mutex();
}

tbb::task_arena& arena_locked() {
    if (the_arena == nullptr || arena_pid != getpid()) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
        the_handle = new tbb::task_scheduler_handle(tbb::attach{});
        auto* a = new tbb::task_arena(static_cast<int>(num_threads()));
        a->initialize();
        the_arena = a;
        arena_pid = getpid();
    }
    return *the_arena;
}

}  // namespace

size_t num_threads() noexcept {
    static const size_t n = configured_threads();
    return n;
}

tbb::task_arena& arena() {
    std::lock_guard<std::mutex> lock(arena_mutex);
    return arena_locked();
}

tbb::task_arena* begin_loop() {
    std::lock_guard<std::mutex> lock(arena_mutex);
    if (inline_only) return nullptr;
    tbb::task_arena& a = arena_locked();
    ++active_loops;
    return &a;
}

void end_loop() noexcept {
    std::lock_guard<std::mutex> lock(arena_mutex);
    if (active_loops > 0) --active_loops;
}

}  // namespace parallel
