// The audio path with real ticks at work, in a binary of its own: from inside snd_pcm_writei the
// pad-LED tick applies a new table to its controls object, To Seq strikes and releases a due
// pad, track selection switches the host's Mute mode off and on again for a track change that
// waits on another thread, input monitoring mixes the host's input render into a main device's
// write and the tuner taps what comes out; and still nothing takes a lock, allocates or logs,
// and once the first write's ticks have found their objects nothing makes a system call.
// Every allocation and mutex lock on a watched thread is counted, and every system call of a
// write.
#include "core/pcm.h"
#include "fakehost.h"
#include "inmon_objects.h"
#include "null_pcm.h"
#include "sampling/inmon.h"
#include "sampling/pcmtap.h"
#include "sampling/tseq.h"
#include "sampling/tuner.h"
#include "screen/padled.h"
#include "testenv.h"
#include "tracks/trksel_mod.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <atomic>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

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
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Track selection's host side: the Mute mode switch and the current-track setter, each call
// kept in order with whether it ran on the audio thread ('o'ff, 's'et, 'O'n; upper half: audio).
alignas(16) uint8_t g_project[5000];
alignas(16) uint8_t g_tracks[2][3000];
constexpr uint64_t k_mute_obj = 0x5000000;
std::atomic<pthread_t> g_audio_thread{};
std::atomic<int> g_calls_n{0};
char g_calls[32];
void host_call(char c) {
    const int i = g_calls_n.fetch_add(1);
    const bool audio = pthread_equal(pthread_self(), g_audio_thread.load());
    if (i < (int)sizeof g_calls - 1) g_calls[i] = audio ? (char)(c - 32) : c;
}
uint64_t host_mute(uint64_t obj, uint64_t on) {
    if (obj == k_mute_obj) host_call(on ? 'o' : 'f');
    return 0;
}
uint64_t host_set_track(uint64_t project, uint64_t track) {
    host_call('s');
    memcpy((uint8_t*)project + 320, &track, 8);
    return 0;
}
// The track change on the UI thread, which waits for the audio tick's Mute switch.
std::atomic<int> g_ui_done{0};
void* change_track(void* track) {
    trksel_settrack_hook((uint64_t)g_project, (uint64_t)track);
    g_ui_done.store(1);
    return nullptr;
}
// The host's Mute thread switching Mute mode on; it lives on (a new thread could get its id).
std::atomic<int> g_mute_on{0}, g_mute_end{0};
void* mute_on(void*) {
    trksel_mutemode_hook(k_mute_obj, 1);
    g_mute_on.store(1);
    while (!g_mute_end.load()) usleep(1000);
    return nullptr;
}

// Input monitoring's host side: the gate setter, the speaker rule and the input render.
uint64_t host_zero(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                   uint64_t) {
    return 0;
}
inmon_objects g_io;

// The device behind the interposer: keeps the loudest sample it was handed.
std::atomic<int> g_device_peak{0};
snd_pcm_sframes_t device_w(snd_pcm_t*, const void* buf, snd_pcm_uframes_t n) {
    const int16_t* s = static_cast<const int16_t*>(buf);
    int peak = g_device_peak.load(std::memory_order_relaxed);
    for (snd_pcm_uframes_t i = 0; i < 2 * n; i++)
        if (std::abs((int)s[i]) > peak) peak = std::abs((int)s[i]);
    g_device_peak.store(peak, std::memory_order_relaxed);
    return (long)n;
}

// The main codec: ALSA's null PCM under that name, set up through the interposed hw_params.
snd_pcm_t* open_main() {
    return null_pcm_open("main_codec", SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 2, 44100);
}
} // namespace

#endif

#ifdef WATCH_ALLOCATIONS
extern "C" uint64_t context_padbank_object() { return (uint64_t)g_pbc; }
extern "C" uint64_t context_midihandler_object() { return (uint64_t)g_handler; }
#endif

namespace {

TEST(AudioPathRealTick, EveryTickWorkingFromThePcmWriteTakesNoLockAllocatesNothingLogsNothing) {
#ifndef WATCH_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns the allocator here";
#else
    test_root root;
    fake_host h = fakehost_create(0x7000000);
    fakehost_fn(h, padled_off::led_set, led_set);
    fakehost_fn(h, tseq_off::note_on, note_on);
    fakehost_fn(h, tseq_off::note_off, note_off);
    fakehost_fn(h, trksel_off::mute_mode, host_mute);
    fakehost_fn(h, trksel_off::set_track, host_set_track);
    fakehost_fn(h, inmon_off::bset, host_zero);
    fakehost_fn(h, inmon_off::spkl, host_zero);
    fakehost_fn(h, inmon_off::render, host_zero);
    pcm_next_init();
    pcmtap_reset_for_test();
    snd_pcm_t* main_out = open_main();
    ASSERT_TRUE(main_out) << "ALSA's null PCM";
    ASSERT_NE(tuner_pcm_info(main_out) & tapflag::role_main, 0u) << "taken as the main codec";
    pcm_next_table& t = pcm_next();
    auto w = t.writei.exchange(device_w);
    g_audio_thread.store(pthread_self());

    // Track selection: bound to the host, the host's Mute thread has switched Mute mode on.
    trksel_reset_for_test();
    trksel_attach_for_test(h.base);
    pthread_t mt;
    pthread_create(&mt, nullptr, mute_on, nullptr);
    while (!g_mute_on.load()) usleep(1000);
    put64(g_project + 320, (uint64_t)g_tracks[0]);
    // Input monitoring on the main codec, its host objects checked by a module pass.
    inmon_reset_for_test();
    inmon_attach_for_test(h.base, 0);
    inmon_set_objects_for_test((uint64_t)g_io.m, (uint64_t)g_io.w, (uint64_t)g_io.x,
                               (uint64_t)g_io.e, 1.0f);
    inmon_pass(1);
    inmon_gate((uint64_t)g_io.m + 0x190, 1, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(inmon_state_for_test().ours, 1);
    // The tuner on the output, its detector stepped by hand.
    tuner_reset_for_test();
    tuner_tap_set(2);
    // The host's input render: a 440 Hz tone, a period at a time.
    float in_l[256], in_r[256];
    float* chans[2] = {in_l, in_r};
    host_audio_buffer in{};
    in.channels = 2;
    in.chan = chans;
    double phase = 0;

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
        uint32_t table2[16];
        for (int p = 0; p < 16; p++) table2[p] = 0x405060u + (uint32_t)(p + 16 * debug);
        g_device_peak = 0;
        g_calls_n = 0;
        memset(g_calls, 0, sizeof g_calls);
        g_ui_done = 0;
        log_clear();
        int16_t buf[512] = {};
        // A track change on the UI thread: it hands the Mute switch to the audio tick.
        pthread_t ui;
        pthread_create(&ui, nullptr, change_track, g_tracks[1 - debug]);
        t_allocs = t_locks = t_syscalls = 0;
        t_watch = 1;
        for (int i = 0; i < 50 || (!g_ui_done.load() && i < 20000); i++) {
            for (int k = 0; k < 256; k++) {
                in_l[k] = in_r[k] = 0.5f * (float)std::sin(phase);
                phase += 2 * M_PI * 440.0 / 44100.0;
            }
            inmon_render(1, (uint64_t)&in, 256, 0, 0, 0, 0, 0);
            // A changed table once the ticks run on what they found: still no system call.
            if (i == 25) { // the UI side's hand-over, not the audio path's
                t_watch = 0;
                ASSERT_EQ(padled_override(table2), 1);
                t_watch = 1;
            }
            t_sys_watch = i > 0; // the first write's ticks find their objects with safe reads
            snd_pcm_writei(main_out, buf, 256);
            t_sys_watch = 0;
            g_clock += 1000000; // a millisecond a period
            usleep(200);        // the device's time: the track change gets its turn
        }
        t_watch = 0;
        pthread_join(ui, nullptr);
        EXPECT_EQ(g_ons.load(), 1);
        EXPECT_EQ(g_on_pad.load(), 3 + debug);
        EXPECT_EQ(g_offs.load(), 1) << "released when its time was up";
        EXPECT_EQ(g_off_pad.load(), 3 + debug);
        EXPECT_EQ(g_leds.load(), 32) << "each table reached every pad, once";
        EXPECT_EQ(g_last_rgb.load(), table2[15]);
        EXPECT_EQ(padled_state().applied, 1);
        // Mute off and on again by the audio tick, the track set in between on the UI thread.
        EXPECT_STREQ(g_calls, "FsO");
        uint64_t cur = 0;
        memcpy(&cur, g_project + 320, 8);
        EXPECT_EQ(cur, (uint64_t)g_tracks[1 - debug]);
        // The input reached the device, mixed into the host's silent buffer at the main gain.
        EXPECT_NEAR(g_device_peak.load(), 0.5 * 0.9144 * 32768, 40);
        EXPECT_EQ(inmon_state_for_test().read_pos[0], inmon_state_for_test().written);
        EXPECT_EQ(t_allocs, 0);
        EXPECT_EQ(t_locks, 0);
        EXPECT_EQ(t_syscalls, 0);
        EXPECT_EQ(log_text(), "");
        // What the tuner's tap took from that write names the tone.
        tuner_detect_step();
        tuner_reading r;
        tuner_read(&r);
        ASSERT_EQ(r.valid, 1);
        EXPECT_STREQ(k_tuner_note_names[r.note], "A");
        EXPECT_NEAR(r.hz, 440.0, 1.0);
    }
    g_mute_end.store(1);
    pthread_join(mt, nullptr);
    t.writei.store(w);
    tuner_pcm_close(main_out);
    snd_pcm_close(main_out);
    padled_reset_for_test();
    tseq_reset_for_test();
    tseq_attach_for_test(0, nullptr);
    trksel_attach_for_test(0);
    trksel_reset_for_test();
    inmon_reset_for_test();
    pcmtap_reset_for_test();
    fakehost_destroy(h);
#endif
}

} // namespace
