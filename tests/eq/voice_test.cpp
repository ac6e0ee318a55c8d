// The voice hooks on the fake host's render: pass mode, fresh voices, cross-fades, the table,
// blocks out of range, and the spectrum feed.
#include "core/log.h"
#include "core/patch.h"
#include "eqfix.h"
#include "screen/settings.h"
#include "testenv.h"
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Seven whole periods in the 100 measured blocks, so energies compare without a window.
float sine50(long k, int c) { return (float)(0.5 * sin(2 * M_PI * 7.0 * k / 6400.0)) * (c ? 0.5f : 1.0f); }
// The value depends on nothing but frame and channel, so block() can rebuild the exact input after
// the render. The top 24 bits of the hash fit a float without rounding, which gives -0.5 up to
// just under 0.5; frame 0 of channel 0 is -0.5.
float noise(long k, int c) {
    uint32_t x = (uint32_t)(k * 2 + c) * 2654435761u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    return ((x >> 8) / 16777216.0f - 0.5f);
}

struct EqVoice : ::testing::Test {
    test_root root;
    void SetUp() override {
        world();
        world_reset();
        // Slots and the spectrum ring outlive a single test, so both are emptied here.
        eq_reset_for_test();
        eq_vis_reset_for_test();
        log_clear();
    }
    // One stereo block through the hook: the rendered input and the output.
    void block(uint64_t render, int n, float* in, float* out, bool stereo = true) {
        const int ch = stereo ? 2 : 1;
        // Read before the hook runs: the input is not captured but recomputed from this frame on,
        // and a later read would compare against the wrong samples.
        const long f0 = g_render_frame;
        if (stereo) eq_voice_stereo_hook(render, out, (uint64_t)n, 2, 0, 0, 0, 0);
        else eq_voice_mono_hook(render, out, (uint64_t)n, 1, 0, 0, 0, 0);
        for (int k = 0; k < n; k++)
            for (int c = 0; c < ch; c++)
                in[k * ch + c] = g_render_signal ? g_render_signal(f0 + k, c) : 0.0f;
    }
    // n counts floats, not frames: a stereo block of 64 frames needs 128.
    static double energy(const float* b, int n) {
        double e = 0;
        for (int i = 0; i < n; i++) e += (double)b[i] * b[i];
        return e;
    }
};

TEST_F(EqVoice, InitPlacesTheFiveRedirects) {
    const uint64_t b = world().base;
    for (uint64_t s : {eq_off::site_eunknown, eq_off::site_stereo_a, eq_off::site_stereo_b,
                       eq_off::site_mono_a, eq_off::site_mono_b}) {
        uint32_t w;
        // The word must no longer be the plain call to the host's own function. One site used to
        // reach the string assign, the other four the voice render.
        memcpy(&w, reinterpret_cast<void*>(b + s), 4);
        EXPECT_NE(w, insn::bl_to(b + s, b + (s == eq_off::site_eunknown ? eq_off::string_assign
                                                                         : eq_off::voice_render)))
            << std::hex << s;
    }
}

TEST_F(EqVoice, CentredGainsPassUntouchedAndClaimNothing) {
    g_render_signal = noise;
    const uint64_t r = make_render(world().instr[0], 1);
    // Indices 0 to 2 are the low, mid and high gains, 3 the low crossover and 4 the high one.
    // Moving a crossover alone must not start the filter.
    set_param(0, 3, 0.9f); // crossovers anywhere
    set_param(0, 4, 0.1f);
    float in[128], out[128];
    for (int i = 0; i < 5; i++) {
        block(r, 64, in, out);
        ASSERT_EQ(0, memcmp(in, out, sizeof in));
    }
    // Slots are looked up by the address 0x998 below the render pointer that the hook receives.
    EXPECT_EQ(eq_slot_of(r - 0x998), nullptr);
    // One host render per block: a second call would advance the voice twice.
    EXPECT_EQ(g_render_calls, 5);
}

TEST_F(EqVoice, LowKilledSilencesA50HzSineAndHighBoostsNothingThere) {
    g_render_signal = sine50;
    const uint64_t r = make_render(world().instr[0], 0);
    set_param(0, 0, 0.0f);
    set_param(0, 2, 1.0f);
    float in[128], out[128];
    double ein = 0, eout = 0;
    for (int i = 0; i < 200; i++) {
        block(r, 64, in, out);
        // The start word is 0 for the first block only. Left at 0, every block would count as a
        // restart and the filter would never settle.
        set_start(r, 1);
        // The first 100 blocks let the filter settle; the next 100 are 6400 frames, exactly seven
        // sine periods.
        if (i >= 100) {
            ein += energy(in, 128);
            eout += energy(out, 128);
        }
    }
    EXPECT_LT(10 * log10(eout / ein), -40.0);
    eq_voice_slot* s = eq_slot_of(r - 0x998);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->owner, world().instr[0]);
    EXPECT_EQ(s->active, 1u);
    EXPECT_FLOAT_EQ(s->target[0], 0.0f);
    // The top of the knob is +6 dB, and 10^(6/20) = 1.9953.
    EXPECT_NEAR(s->target[2], 1.9953f, 1e-4);
}

TEST_F(EqVoice, NewVoiceHasNoFadeAPlayingVoiceFadesFromDry) {
    g_render_signal = noise;
    set_param(0, 1, 0.1f);
    // Zero marks a voice that is just starting; 7 shows that a nonzero word other than 1 also
    // means playing.
    for (uint32_t start : {0u, 7u}) {
        // Without this the second round could meet state left by the first and would not test a
        // first contact.
        eq_reset_for_test();
        const uint64_t r = make_render(world().instr[0], start);
        float in[128], out[128];
        block(r, 64, in, out);
        // What the filter alone makes of this block.
        eq_crossover x;
        eq_reset(&x);
        // The reference uses the default crossovers: 200 Hz for the low one and the knob's centre
        // for the high one.
        eq_design(&x, 200.0f / 44100.0f, eq_freq_from_knob(4, 0.5f) / 44100.0f);
        const float g[3] = {1.0f, eq_gain_from_knob(eq_knob_from_value(1, 0.1f)), 1.0f};
        float wet[128];
        memcpy(wet, in, sizeof wet);
        // Start and end gains are the same, so the reference has no gain ramp and any fade seen in
        // the output is the hook's own.
        for (int c = 0; c < 2; c++) eq_run_channel(&x, c, wet + c, 2, 64, g, g);
        for (int k = 0; k < 64; k++)
            for (int c = 0; c < 2; c++) {
                const float d = in[2 * k + c], w = wet[2 * k + c];
                // The fade is linear over the block: frame 0 is 1/64 wet, frame 31 is half wet and
                // frame 63 fully wet. A new voice is wet from its first sample.
                const float want = start ? d + (k + 1) / 64.0f * (w - d) : w;
                ASSERT_NEAR(out[2 * k + c], want, 1e-5) << start << " " << k;
            }
    }
}

TEST_F(EqVoice, CentringRampsToUnityAndKeepsRunningUntilRestart) {
    g_render_signal = noise;
    const uint64_t r = make_render(world().instr[0], 1);
    set_param(0, 0, 0.0f);
    float in[128], out[128];
    for (int i = 0; i < 10; i++) block(r, 64, in, out);
    // 0.375 is the stored value for unity gain, not a knob position; the knob's centre is 0.5.
    set_param(0, 0, 0.375f);
    // One block is enough for the gain to ramp from 0 to 1. The slot stays active, since going
    // from the phase-shifted signal to the dry one in mid-note would put a step in the waveform.
    block(r, 64, in, out);
    eq_voice_slot* s = eq_slot_of(r - 0x998);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->active, 1u);
    EXPECT_FLOAT_EQ(s->cur[0], 1.0f);
    // Still filtered (an allpass: same energy, other samples) in pass mode.
    block(r, 64, in, out);
    EXPECT_NE(0, memcmp(in, out, sizeof in));
    // The voice restarts: the slot goes inactive and the block passes.
    set_start(r, 0);
    block(r, 64, in, out);
    EXPECT_EQ(s->active, 0u);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
}

TEST_F(EqVoice, PadEqOffRampsActiveVoicesAndLeavesNewOnesAlone) {
    g_render_signal = noise;
    const uint64_t r = make_render(world().instr[0], 1);
    set_param(0, 0, 0.0f);
    float in[128], out[128];
    for (int i = 0; i < 3; i++) block(r, 64, in, out);
    // The stored low gain is still 0, so the ramp to unity comes from the setting alone.
    settings_set_row_value(19, 0);
    block(r, 64, in, out);
    eq_voice_slot* s = eq_slot_of(r - 0x998);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->active, 1u);
    EXPECT_FLOAT_EQ(s->cur[0], 1.0f);
    const uint64_t fresh = make_render(world().instr[1], 0);
    set_param(1, 0, 0.0f);
    block(fresh, 64, in, out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    EXPECT_EQ(eq_slot_of(fresh - 0x998), nullptr);
    // Bypass acts the same way.
    settings_set_row_value(19, 1);
    eq_bypass_set(1);
    block(fresh, 64, in, out);
    EXPECT_EQ(eq_slot_of(fresh - 0x998), nullptr);
}

TEST_F(EqVoice, BlocksOutsideOneTo64PassAndKeepTheState) {
    g_render_signal = noise;
    const uint64_t r = make_render(world().instr[0], 1);
    set_param(0, 0, 0.0f);
    // Room for 65 stereo frames, because the host still renders the whole oversized block into the
    // output.
    float in[2 * 65], out[2 * 65];
    block(r, 64, in, out);
    eq_voice_slot* s = eq_slot_of(r - 0x998);
    ASSERT_NE(s, nullptr);
    eq_crossover before = s->xo;
    block(r, 65, in, out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    EXPECT_EQ(0, memcmp(&before, &s->xo, sizeof before));
    // A count of zero and one with all bits set, which is -1 when read as signed, must both leave
    // the filter memory as it was.
    eq_voice_stereo_hook(r, out, 0, 2, 0, 0, 0, 0);
    eq_voice_stereo_hook(r, out, (uint64_t)-1, 2, 0, 0, 0, 0);
    EXPECT_EQ(0, memcmp(&before, &s->xo, sizeof before));
}

TEST_F(EqVoice, MissingOwnerOrParameterBlockPasses) {
    g_render_signal = noise;
    float in[128], out[128];
    const uint64_t orphan = make_render(0, 1);
    block(orphan, 64, in, out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    // The owner is nonzero here, so the check for a null owner does not catch this case; the
    // lookup of the parameter block has to fail.
    const uint64_t bare = make_render(world().params[3] + 0x100, 1); // an "instrument" with no block
    block(bare, 64, in, out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    EXPECT_EQ(eq_slot_of(orphan - 0x998), nullptr);
}

TEST_F(EqVoice, LowCrossoverAboveHighSitsOnIt) {
    g_render_signal = noise;
    const uint64_t r = make_render(world().instr[0], 1);
    set_param(0, 0, 0.0f);
    set_param(0, 3, eq_value_from_knob(3, 1.0f)); // 1 kHz
    set_param(0, 4, eq_value_from_knob(4, 0.0f)); // 600 Hz
    float in[128], out[128];
    block(r, 64, in, out);
    eq_voice_slot* s = eq_slot_of(r - 0x998);
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(s->high_hz, 600.0f, 0.01f);
    // The low crossover asks for 1000 Hz and the high one for 600 Hz. The high one wins and the
    // low one is pulled down to exactly the same value.
    EXPECT_EQ(s->low_hz, s->high_hz);
    EXPECT_EQ(s->xo.fl, s->xo.fh);
}

TEST_F(EqVoice, MonoVoiceIsFilteredOnOneChannel) {
    g_render_signal = sine50;
    const uint64_t r = make_render(world().instr[0], 0);
    // The sine lies far below the 200 Hz crossover, so nearly all its energy takes the low gain
    // and the output rises by the full 6 dB.
    set_param(0, 0, 1.0f); // +6 dB low
    float in[64], out[64];
    double ein = 0, eout = 0;
    for (int i = 0; i < 200; i++) {
        block(r, 64, in, out, false);
        set_start(r, 1);
        if (i >= 100) {
            ein += energy(in, 64);
            eout += energy(out, 64);
        }
    }
    EXPECT_NEAR(10 * log10(eout / ein), 6.0, 0.1);
}

TEST_F(EqVoice, TableFullLogsOnceAndNewVoicesPass) {
    g_render_signal = noise;
    set_param(0, 0, 0.0f);
    float in[8], out[8];
    const uint64_t first = make_render(world().instr[0], 0);
    block(first, 4, in, out);
    std::vector<uint64_t> renders;
    // With the first voice these make 512 slots, which fills the table without a refusal.
    for (int i = 0; i < 511; i++) {
        renders.push_back(make_render(world().instr[0], 0));
        block(renders.back(), 4, in, out);
    }
    EXPECT_EQ(log_text().find("voice table full"), std::string::npos);
    const uint64_t extra = make_render(world().instr[0], 0);
    block(extra, 4, in, out);
    EXPECT_EQ(0, memcmp(in, out, sizeof in));
    // A second refused voice, so that the single log line below stands for more than one refusal.
    block(make_render(world().instr[0], 0), 4, in, out);
    const std::string line = "eq: voice table full -- EQ off for new voices\n";
    // The audio thread writes no log line: the page thread does, once.
    EXPECT_EQ(log_text().find(line), std::string::npos);
    // The first tick writes the pending message; the second must not repeat it.
    eq_ui_tick();
    eq_ui_tick();
    const std::string log = log_text();
    ASSERT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line));
    // Voices that hold a slot keep it.
    block(first, 4, in, out);
    EXPECT_NE(0, memcmp(in, out, sizeof in));
}

TEST_F(EqVoice, SpectrumFollowsTheTargetsVoice) {
    g_render_signal = noise;
    const uint64_t a = make_render(world().instr[0], 1), b = make_render(world().instr[0], 1);
    const uint64_t other = make_render(world().instr[1], 0);
    float in[128], out[128], ring[64];
    block(a, 32, in, out);
    EXPECT_EQ(eq_vis_read(ring, 1), 0u); // no target yet
    eq_vis_target(world().instr[0]);
    block(a, 32, in, out);
    EXPECT_EQ(eq_vis_read(ring, 32), 32u);
    for (int k = 0; k < 32; k++) ASSERT_FLOAT_EQ(ring[k], (out[2 * k] + out[2 * k + 1]) * 0.5f);
    block(b, 16, in, out); // b plays on (start word set): a keeps the feed
    // This voice is starting, but its instrument is not the target, so it cannot take the feed.
    block(other, 16, in, out);
    EXPECT_EQ(eq_vis_read(ring, 1), 32u);
    set_start(b, 0); // b restarts: it takes the feed over
    block(b, 16, in, out);
    // The counter is a running total across voices: 32 frames from a plus 16 from b.
    EXPECT_EQ(eq_vis_read(ring, 16), 48u);
    for (int k = 0; k < 16; k++) ASSERT_FLOAT_EQ(ring[k], (out[2 * k] + out[2 * k + 1]) * 0.5f);
    set_start(b, 1);
    // Voice a has lost the feed and does not get it back by playing on, so the counter stays at
    // 48.
    block(a, 16, in, out);
    EXPECT_EQ(eq_vis_read(ring, 1), 48u);
    // Another target zeroes the ring but keeps the counter.
    eq_vis_target(world().instr[1]);
    EXPECT_EQ(eq_vis_read(ring, 64), 48u);
    for (float v : ring) EXPECT_EQ(v, 0.0f);
}

} // namespace
