#include "parallel/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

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
pid_t arena_pid = 0;

void forget_arena_in_child() noexcept {
    // The child has only the forking thread; the parent's arena refers to
    // workers that do not exist here. It is leaked rather than destroyed,
    // since destroying it would wait for those workers.
    the_arena = nullptr;
    arena_pid = 0;
    // A thread of the parent may have held the mutex at the fork; in the
    // child nobody will ever release it.
    new (&arena_mutex) std::mutex();
}

}  // namespace

size_t num_threads() noexcept {
    static const size_t n = configured_threads();
    return n;
}

tbb::task_arena& arena() {
    std::lock_guard<std::mutex> lock(arena_mutex);
    if (the_arena == nullptr || arena_pid != getpid()) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_arena_in_child); });
        auto* a = new tbb::task_arena(static_cast<int>(num_threads()));
        a->initialize();
        the_arena = a;
        arena_pid = getpid();
    }
    return *the_arena;
}

}  // namespace parallel
