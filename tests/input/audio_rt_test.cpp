// The audio path takes no lock, allocates nothing and logs nothing: this binary counts every
// allocation and mutex lock made on a thread while it is being watched.
#include "core/pcm.h"
#include "audio_ticks.h"
#include "testenv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <atomic>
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

namespace {

#ifdef WATCH_ALLOCATIONS
snd_pcm_sframes_t quiet_w(snd_pcm_t*, const void*, snd_pcm_uframes_t n) { return (long)n; }
snd_pcm_sframes_t quiet_wn(snd_pcm_t*, void**, snd_pcm_uframes_t n) { return (long)n; }
snd_pcm_sframes_t xrun_r(snd_pcm_t*, void*, snd_pcm_uframes_t) { return -32; }
int quiet_wait(snd_pcm_t*, int) { return 1; }
#endif

TEST(AudioPath, TakesNoLockAllocatesNothingLogsNothing) {
#ifndef WATCH_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns the allocator here";
#else
    test_root root;
    pcm_next_init();
    pcm_next_table& t = pcm_next();
    auto w = t.writei.exchange(quiet_w);
    auto wn = t.writen.exchange(quiet_wn);
    auto r = t.readi.exchange(xrun_r);
    auto wt = t.wait.exchange(quiet_wait);
    // Check the watch itself sees what it should.
    t_watch = 1;
    void* probe = malloc(16);
    t_watch = 0;
    free(probe);
    pthread_mutex_t probe_lock = PTHREAD_MUTEX_INITIALIZER;
    t_watch = 1;
    pthread_mutex_lock(&probe_lock);
    t_watch = 0;
    pthread_mutex_unlock(&probe_lock);
    ASSERT_EQ(t_allocs, 1);
    ASSERT_EQ(t_locks, 1);
    t_allocs = t_locks = 0;

    int16_t buf[512] = {};
    void* bufs[2] = {buf, buf + 256};
    auto* pcm = reinterpret_cast<snd_pcm_t*>(0x1000);
    t_watch = 1;
    for (int i = 0; i < 200; i++) {
        ticks().clear();
        snd_pcm_writei(pcm, buf, 256);
        snd_pcm_writen(pcm, bufs, 256);
        snd_pcm_readi(pcm, buf, 256);
        snd_pcm_wait(pcm, 10);
    }
    t_watch = 0;
    t.writei.store(w);
    t.writen.store(wn);
    t.readi.store(r);
    t.wait.store(wt);
    EXPECT_EQ(t_allocs, 0);
    EXPECT_EQ(t_locks, 0);
    EXPECT_GT(ticks().count.load(), 0);
    EXPECT_EQ(log_text(), "");
#endif
}

} // namespace
