// Counts every allocation and mutex lock made on a thread while it is watched (t_watch set), for
// the tests that show the audio path takes neither. It defines malloc and pthread_mutex_lock:
// include it in one file of a test binary only. Off under the sanitizers, which interpose these
// themselves.
#pragma once
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define WATCH_ALLOCATIONS 1

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
thread_local int t_watch;
thread_local int t_allocs;
thread_local int t_locks;
} // namespace

extern "C" void* malloc(size_t n) {
    if (t_watch) t_allocs++;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (t_watch) t_allocs++;
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    if (t_watch) t_allocs++;
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }
namespace {
using lock_fn = int (*)(pthread_mutex_t*);
std::atomic<lock_fn> g_real_lock;
thread_local bool t_finding;
} // namespace
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (t_watch) t_locks++;
    lock_fn f = g_real_lock.load();
    if (!f) {
        if (t_finding) { // the loader locking while it finds the real function for us
            while (pthread_mutex_trylock(m) != 0) sched_yield();
            return 0;
        }
        t_finding = true;
        f = reinterpret_cast<lock_fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        t_finding = false;
        g_real_lock.store(f);
    }
    return f(m);
}
#endif
