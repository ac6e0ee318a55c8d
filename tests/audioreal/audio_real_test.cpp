// The audio path with real ticks at work, in a binary of its own: from inside snd_pcm_writei the
// pad-LED tick applies a new table to its controls object and To Seq strikes and releases a due
// pad, and still nothing takes a lock, allocates or logs. Every allocation and mutex lock on a watched thread is counted.
#include "core/pcm.h"
#include "fakehost.h"
#include "sampling/tseq.h"
#include "screen/padled.h"
#include "testenv.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <atomic>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include "rt_watch.h"


#ifdef WATCH_ALLOCATIONS
namespace {
alignas(16) uint8_t g_pbc[512];
alignas(16) uint8_t g_controls[7000];
alignas(16) uint8_t g_ledobj[64];
alignas(16) uint8_t g_holder[32 + 296 * 16];
std::atomic<int> g_leds{0};
std::atomic<uint32_t> g_last_rgb{0};

// The host's LED setter: counts, nothing more (it runs on the watched thread).
void led_set(uint64_t, const led_colour* c) {
    g_leds.fetch_add(1);
    g_last_rgb.store(c->rgb);
}
// To Seq's host side: the MIDI handler's note on and off, and a clock the test moves.
alignas(16) uint8_t g_handler[64];
std::atomic<int> g_on_pad{-1}, g_off_pad{-1}, g_ons{0}, g_offs{0};
std::atomic<int64_t> g_clock{1000000000};
void note_on(uint64_t, int, int pad, int, float) {
    g_on_pad = pad;
    g_ons++;
}
void note_off(uint64_t, int, int pad) {
    g_off_pad = pad;
    g_offs++;
}
int64_t clock_ns() { return g_clock.load(); }
snd_pcm_sframes_t quiet_w(snd_pcm_t*, const void*, snd_pcm_uframes_t n) { return (long)n; }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
} // namespace

#endif

#ifdef WATCH_ALLOCATIONS
extern "C" uint64_t context_padbank_object() { return (uint64_t)g_pbc; }
extern "C" uint64_t context_midihandler_object() { return (uint64_t)g_handler; }
#endif

namespace {

TEST(AudioPathRealTick, PadLedsAndADueTriggerFromThePcmWriteTakeNoLockAllocateNothingLogNothing) {
#ifndef WATCH_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns the allocator here";
#else
    test_root root;
    fake_host h = fakehost_create(0x7000000);
    fakehost_fn(h, padled_off::led_set, led_set);
    fakehost_fn(h, tseq_off::note_on, note_on);
    fakehost_fn(h, tseq_off::note_off, note_off);
    pcm_next_init();
    pcm_next_table& t = pcm_next();
    auto w = t.writei.exchange(quiet_w);
    // In debug mode too: the tick's own lines wait for a call on another thread.
    for (int debug : {0, 1}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        if (debug) setenv("BRINZO_DEBUG", "1", 1);
        padled_reset_for_test();
        padled_attach_for_test(h.base);
        unsetenv("BRINZO_DEBUG");
        // The host's objects as after load: the pad-bank controls and their LED holder.
        memset(g_controls, 0, sizeof g_controls);
        put64(g_pbc + 368, (uint64_t)g_controls);
        put64(g_controls + 6848, (uint64_t)g_ledobj);
        put64(g_ledobj + 40, (uint64_t)g_holder);
        g_leds = 0;
        tseq_reset_for_test();
        tseq_attach_for_test(h.base, clock_ns);
        g_ons = g_offs = 0;
        tseq_trigger_post(3 + debug, 10); // a pad struck on the next period, held 10 ms
        uint32_t table[16];
        for (int p = 0; p < 16; p++) table[p] = 0x102030u + (uint32_t)(p + 16 * debug);
        ASSERT_EQ(padled_override(table), 1); // the UI side hands over a new table
        log_clear();
        int16_t buf[512] = {};
        auto* pcm = reinterpret_cast<snd_pcm_t*>(0x1000);
        t_allocs = t_locks = 0;
        t_watch = 1;
        for (int i = 0; i < 50; i++) {
            snd_pcm_writei(pcm, buf, 256);
            g_clock += 1000000; // a millisecond a period
        }
        t_watch = 0;
        EXPECT_EQ(g_ons.load(), 1);
        EXPECT_EQ(g_on_pad.load(), 3 + debug);
        EXPECT_EQ(g_offs.load(), 1) << "released when its time was up";
        EXPECT_EQ(g_off_pad.load(), 3 + debug);
        EXPECT_EQ(g_leds.load(), 16) << "the table reached every pad, once";
        EXPECT_EQ(g_last_rgb.load(), table[15]);
        EXPECT_EQ(padled_state().applied, 1);
        EXPECT_EQ(t_allocs, 0);
        EXPECT_EQ(t_locks, 0);
        EXPECT_EQ(log_text(), "");
    }
    t.writei.store(w);
    padled_reset_for_test();
    tseq_reset_for_test();
    tseq_attach_for_test(0, nullptr);
    fakehost_destroy(h);
#endif
}

} // namespace
