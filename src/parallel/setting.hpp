// How SORVANE_NUM_THREADS sizes the pool, and the notice owed to the user
// when the value could not be followed as written. Kept apart from pool.hpp
// so that the binding's entry barrier, which delivers the notice, does not
// pull in the scheduler's headers.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace parallel {

struct ThreadSetting {
    size_t threads;
    std::string notice;  // empty when the value was followed as written
};

// The pool size for a SORVANE_NUM_THREADS text (null: unset) on a process
// that may run on `cpus` CPUs. A positive decimal integer, blanks around it
// allowed, gives that many threads up to `cpus`; a larger one gives `cpus`,
// and anything else the default of `cpus`, each with a notice saying so.
ThreadSetting thread_setting(const char* text, size_t cpus);

namespace detail {
inline std::atomic<bool> notice_pending{false};
}

// Whether a notice waits for delivery: set when the pool's size is first
// fixed, so at the first use of the pool.
inline bool has_notice() noexcept { return detail::notice_pending.load(std::memory_order_relaxed); }

// The waiting notice, handed out once; empty afterwards.
std::string take_notice();

}  // namespace parallel
