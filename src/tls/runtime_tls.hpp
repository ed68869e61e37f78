// Taking the C++ runtime's thread-local block on a thread, without the risk
// of the C library ending the process.
//
// glibc allocates a loaded library's thread-local block at a thread's first
// use of it, with malloc, and ends the process when that allocation fails
// ("cannot allocate memory for thread-local data"). The module's own
// thread-local variables use the initial-exec model (meson.build) and sit in
// the static TLS each thread gets with its stack, and none of them has a
// destructor (whose registration allocates, and ends the process when it
// cannot). The C++ runtime's block (its exception state, std::call_once's
// state) is dynamic: the runtime is loaded with the module, and libtbb's
// initialisation uses it before the module could ask for a static place.
// Every thread that throws, catches or asks std::uncaught_exceptions() uses
// it, so each thread takes it before it runs any of the module's code: a pool
// thread as it starts, a caller's thread at its first call.
//
// What makes that safe is asking malloc first: a request of the block's size,
// freed at once, leaves a chunk in the thread's own cache of freed chunks,
// from which the C library's request that follows is served without asking
// the system for memory. When the request fails, the block is not taken: the
// pool thread ends, the call raises MemoryError, and the next call tries
// again. A thread whose malloc could not make an arena of its own (under an
// address-space limit) gets each chunk mapped by itself and returns it to
// the system when freed; there the page is free for a few instructions, and
// another thread mapping memory in just that moment could still take it.
#pragma once

namespace tls {

namespace detail {
inline thread_local bool runtime_block_taken = false;
[[gnu::cold]] bool take_runtime_block() noexcept;
}  // namespace detail

// True once the calling thread has the C++ runtime's thread-local block;
// false when memory ran out before it could be taken.
inline bool take_runtime_block() noexcept {
    return detail::runtime_block_taken || detail::take_runtime_block();
}

}  // namespace tls
