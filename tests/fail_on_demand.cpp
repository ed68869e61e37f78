// Failures on request, preloaded into an interpreter by
// test_memory_exhaustion.py. After sv_fail_from(k, every), the k-th C++
// allocation from then on fails (operator new throws std::bad_alloc, or
// returns null in its nothrow forms), and with `every` so does each one after
// it; the interpreter's own memory is untouched. After
// sv_fail_threads_from(k), pthread_create fails (EAGAIN) from its k-th call
// on, as when the address space or the thread limit is exhausted.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> count{0};
std::atomic<long> fail_at{0};  // 0: nothing fails
std::atomic<bool> fail_every{false};

bool fails() noexcept {
    const long k = fail_at.load(std::memory_order_relaxed);
    if (k == 0) return false;
    const long c = count.fetch_add(1, std::memory_order_relaxed) + 1;
    return c == k || (c > k && fail_every.load(std::memory_order_relaxed));
}

void* plain(std::size_t n) noexcept { return std::malloc(n != 0 ? n : 1); }

void* aligned(std::size_t n, std::align_val_t a) noexcept {
    std::size_t al = static_cast<std::size_t>(a);
    if (al < sizeof(void*)) al = sizeof(void*);
    void* p = nullptr;
    return posix_memalign(&p, al, n != 0 ? n : 1) == 0 ? p : nullptr;
}

void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

extern "C" void sv_fail_from(long k, int every) {
    fail_at.store(0);
    count.store(0);
    fail_every.store(every != 0);
    fail_at.store(k);
}
extern "C" long sv_allocations() { return count.load(); }

namespace {
std::atomic<long> threads{0};
std::atomic<long> threads_fail_at{0};  // 0: nothing fails
}  // namespace

extern "C" void sv_fail_threads_from(long k) {
    threads_fail_at.store(0);
    threads.store(0);
    threads_fail_at.store(k);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const long k = threads_fail_at.load();
    if (k != 0 && threads.fetch_add(1) + 1 >= k) return EAGAIN;
    return real(thread, attr, start, arg);
}

void* operator new(std::size_t n) { return or_throw(fails() ? nullptr : plain(n)); }
void* operator new[](std::size_t n) { return or_throw(fails() ? nullptr : plain(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return fails() ? nullptr : plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return fails() ? nullptr : plain(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(fails() ? nullptr : aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(fails() ? nullptr : aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return fails() ? nullptr : aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return fails() ? nullptr : aligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
