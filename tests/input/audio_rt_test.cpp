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

#include "rt_watch.h"

namespace {

#ifdef WATCH_ALLOCATIONS
// Returning n reports a full write, so the path under watch continues as after a success, and the
// fake adds no lock or allocation of its own.
snd_pcm_sframes_t quiet_w(snd_pcm_t*, const void*, snd_pcm_uframes_t n) { return (long)n; }
snd_pcm_sframes_t quiet_wn(snd_pcm_t*, void**, snd_pcm_uframes_t n) { return (long)n; }
// -32 is -EPIPE, ALSA's code for an overrun, so the reads exercise the error path.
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
    // A watch that counted nothing would let the zero checks at the end pass without meaning, so
    // the probes must show exactly one of each first.
    ASSERT_EQ(t_allocs, 1);
    ASSERT_EQ(t_locks, 1);
    t_allocs = t_locks = 0;

    int16_t buf[512] = {};
    void* bufs[2] = {buf, buf + 256};
    // The fakes ignore the handle, so an address with no PCM behind it will do.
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
    // clear() runs at the top of each pass, so this count covers the last pass alone; it proves
    // the tick functions were really reached while watched.
    EXPECT_GT(ticks().count.load(), 0);
    EXPECT_EQ(log_text(), "");
#endif
}

} // namespace
