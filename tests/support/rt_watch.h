// Counts every allocation and mutex lock made on a thread while it is watched (t_watch set), for
// the tests that show the audio path takes neither, and every system call through the C
// library's wrappers while t_sys_watch is set. It defines malloc, pthread_mutex_lock and those
// wrappers: include it in one file of a test binary only. Off under the sanitizers, which interpose these
// themselves.
#pragma once
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <cstdarg>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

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

// The system-call wrappers anything on the audio path could reach (the safe reads' three
// methods among them), each counted on a thread under t_sys_watch and passed on.
namespace {
thread_local int t_sys_watch;
thread_local int t_syscalls;
template <typename F> F real_fn(std::atomic<F>& slot, const char* name) {
    F f = slot.load();
    if (!f) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        slot.store(f);
    }
    return f;
}
} // namespace
#define RT_WATCH_SYSCALL(ret, name, params, args)                                                 \
    extern "C" ret name params {                                                                   \
        static std::atomic<ret(*) params> s_real;                                                 \
        if (t_sys_watch) t_syscalls++;                                                             \
        return real_fn(s_real, #name) args;                                                        \
    }
RT_WATCH_SYSCALL(ssize_t, process_vm_readv,
                 (pid_t p, const struct iovec* l, unsigned long ln, const struct iovec* r,
                  unsigned long rn, unsigned long f),
                 (p, l, ln, r, rn, f))
RT_WATCH_SYSCALL(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
RT_WATCH_SYSCALL(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
RT_WATCH_SYSCALL(ssize_t, pread, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
RT_WATCH_SYSCALL(ssize_t, pread64, (int fd, void* b, size_t n, off64_t o), (fd, b, n, o))
RT_WATCH_SYSCALL(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
RT_WATCH_SYSCALL(int, pipe2, (int* fds, int flags), (fds, flags))
RT_WATCH_SYSCALL(int, close, (int fd), (fd))
RT_WATCH_SYSCALL(pid_t, getpid, (), ())
RT_WATCH_SYSCALL(int, sched_yield, (), ())
RT_WATCH_SYSCALL(int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b))
RT_WATCH_SYSCALL(void*, mmap, (void* a, size_t n, int p, int f, int fd, off_t o),
                 (a, n, p, f, fd, o))
RT_WATCH_SYSCALL(int, munmap, (void* a, size_t n), (a, n))
RT_WATCH_SYSCALL(int, mprotect, (void* a, size_t n, int p), (a, n, p))
#undef RT_WATCH_SYSCALL
// The variadic ones take their widest arguments.
extern "C" int open(const char* path, int flags, ...) {
    static std::atomic<int (*)(const char*, int, ...)> s_real;
    va_list ap;
    va_start(ap, flags);
    const int mode = va_arg(ap, int);
    va_end(ap);
    if (t_sys_watch) t_syscalls++;
    return real_fn(s_real, "open")(path, flags, mode);
}
extern "C" int openat(int dir, const char* path, int flags, ...) {
    static std::atomic<int (*)(int, const char*, int, ...)> s_real;
    va_list ap;
    va_start(ap, flags);
    const int mode = va_arg(ap, int);
    va_end(ap);
    if (t_sys_watch) t_syscalls++;
    return real_fn(s_real, "openat")(dir, path, flags, mode);
}
extern "C" int ioctl(int fd, unsigned long req, ...) {
    static std::atomic<int (*)(int, unsigned long, ...)> s_real;
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (t_sys_watch) t_syscalls++;
    return real_fn(s_real, "ioctl")(fd, req, arg);
}
extern "C" long syscall(long nr, ...) {
    static std::atomic<long (*)(long, ...)> s_real;
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (t_sys_watch) t_syscalls++;
    return real_fn(s_real, "syscall")(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#endif
