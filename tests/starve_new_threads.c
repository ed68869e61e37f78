/* Threads that cannot allocate, preloaded into an interpreter by
 * test_memory_exhaustion.py. After sv_starve_new_threads(1), malloc and
 * calloc fail (ENOMEM) on each thread started from then on, from its first
 * instruction: a thread that starts once the address space is full. The
 * dynamic linker allocates a library's thread-local block for a thread
 * through malloc too. Plain C: a preloaded C++ runtime would have its
 * thread-local block placed at startup, where it needs no allocation. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);

static atomic_int starve_new;
static __thread int starved __attribute__((tls_model("initial-exec")));

struct start {
    void* (*start)(void*);
    void* arg;
};

static void* start_starved(void* p) {
    struct start s = *(struct start*)p;
    free(p);
    starved = 1;
    return s.start(s.arg);
}

void sv_starve_new_threads(int on) { atomic_store(&starve_new, on != 0); }

void* malloc(size_t n) {
    if (starved) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
    if (starved) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(n, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static create_fn real;
    if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (!atomic_load(&starve_new)) return real(thread, attr, start, arg);
    struct start* s = __libc_malloc(sizeof *s);
    if (s == NULL) return EAGAIN;
    s->start = start;
    s->arg = arg;
    int rc = real(thread, attr, start_starved, s);
    if (rc != 0) free(s);
    return rc;
}
