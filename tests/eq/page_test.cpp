// The EQ page: B3 on the Riruve screen, Bypass, the knob engine's writes, the drawing and the
// spectrum's analysis and ballistics.
#include "core/context.h"
#include "core/log.h"
#include "eqfix.h"
#include "screen/ktake.h"
#include "screen/settings.h"
#include "testenv.h"
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

void put32(uint64_t at, uint32_t v) { memcpy(reinterpret_cast<void*>(at), &v, 4); }

struct EqPage : ::testing::Test {
    test_root root;
    void SetUp() override {
        world();
        world_reset();
        eq_reset_for_test();
        eq_vis_reset_for_test();
        eq_ui_reset_for_test();
        log_clear();
        riruve(1, 1);
    }
    void TearDown() override { riruve(0, 0); }
    static void riruve(int visible, int page) {
        const uint64_t s = world().smode;
        uint16_t flags = visible ? 2 : 0;
        memcpy(reinterpret_cast<void*>(s + 168), &flags, 2);
        put32(s + 0x1068, (uint32_t)page);
    }
    // The knob values the page's writes carry, as knob positions.
    static float written_knob(int id) {
        for (auto it = g_sets.rbegin(); it != g_sets.rend(); ++it)
            if (it->id == id)
                for (int c = 0; c < 5; c++)
                    if (k_eq_ids[c] == id) return eq_knob_from_value(c, it->value);
        return -1.0f;
    }
};

TEST_F(EqPage, B3OpensOnPageOneAndClosesWithTheStockB3) {
    riruve(1, 0);
    EXPECT_EQ(eq_ui_note(14, 127, 0), 0);
    EXPECT_EQ(eq_ui_note(14, 0, 0), 0);
    EXPECT_FALSE(eq_ui_open());
    riruve(1, 1);
    EXPECT_EQ(eq_ui_note(14, 127, 1), 0); // SHIFT+B3 on the closed page is stock
    EXPECT_EQ(eq_ui_note(14, 127, 0), 1);
    EXPECT_EQ(eq_ui_note(14, 0, 0), 1); // its release is swallowed too
    EXPECT_TRUE(eq_ui_open());
    EXPECT_NE(log_text().find("equi: EQ page open\n"), std::string::npos);
    EXPECT_EQ(eq_ui_note(14, 127, 0), 0);
    EXPECT_EQ(eq_ui_note(14, 0, 0), 0);
    EXPECT_FALSE(eq_ui_open());
    // Pad EQ off, or a pad without a parameter block: stock.
    settings_set_row_value(19, 0);
    EXPECT_EQ(eq_ui_note(14, 127, 0), 0);
    settings_set_row_value(19, 1);
    put32(world().context + eq_off::context_pad, 9);
    EXPECT_EQ(eq_ui_note(14, 127, 0), 0);
    EXPECT_FALSE(eq_ui_open());
}

TEST_F(EqPage, ShiftB3TogglesBypassUntilThePageCloses) {
    ASSERT_EQ(eq_ui_note(14, 127, 0), 1);
    eq_ui_note(14, 0, 0);
    EXPECT_EQ(eq_ui_note(14, 127, 1), 1);
    EXPECT_EQ(eq_ui_note(14, 0, 1), 1);
    EXPECT_EQ(eq_bypass(), 1);
    EXPECT_NE(log_text().find("equi: bypass 1\n"), std::string::npos);
    eq_ui_tick(); // open and drawn: Bypass stays
    EXPECT_EQ(eq_bypass(), 1);
    riruve(1, 0); // the page word leaves 1: the page closes, then Bypass goes
    eq_ui_tick();
    EXPECT_FALSE(eq_ui_open());
    eq_ui_tick();
    EXPECT_EQ(eq_bypass(), 0);
    EXPECT_NE(log_text().find("equi: bypass off (page closed)\n"), std::string::npos);
}

TEST_F(EqPage, WheelEditsTheFocusAndWithShiftOnMidBothCrossovers) {
    ASSERT_EQ(eq_ui_note(14, 127, 0), 1);
    EXPECT_EQ(eq_ui_cc(100, 5, 0, 0), 1); // Low up 5 steps
    run_jobs();
    EXPECT_NEAR(written_knob(617), 0.5f + 5 / 127.0f, 1e-5);
    EXPECT_EQ(eq_ui_note(111, 127, 0), 1); // focus Mid
    EXPECT_EQ(eq_ui_note(111, 0, 0), 1);
    EXPECT_EQ(eq_ui_focus(), 1);
    g_sets.clear();
    EXPECT_EQ(eq_ui_cc(100, 128 - 3, 1, 0), 1);
    run_jobs();
    // Both move by the same amount from their centres, with no snap back to 0.5.
    EXPECT_NEAR(written_knob(614), 0.5f - 3 / 127.0f, 1e-5);
    EXPECT_NEAR(written_knob(613), 0.5f - 3 / 127.0f, 1e-5);
    g_sets.clear();
    eq_ui_cc(100, 1, 1, 0); // half-way back is one step: 0.5 - 2/127 for each
    eq_ui_cc(100, 2, 1, 0);
    run_jobs();
    EXPECT_NEAR(written_knob(614), 0.5f, 1e-5);
    // Near the centre without SHIFT the wheel snaps to it.
    eq_ui_note(111, 127, 1); // one back: Low
    eq_ui_note(111, 127, 1); // and again: High
    EXPECT_EQ(eq_ui_focus(), 2);
    g_sets.clear();
    eq_ui_cc(100, 0, 0, 0); // no step: nothing
    run_jobs();
    EXPECT_TRUE(g_sets.empty());
    // Closed page: not taken.
    eq_ui_note(14, 127, 0);
    EXPECT_EQ(eq_ui_cc(100, 1, 0, 0), 0);
}

TEST_F(EqPage, EraseTurnsOpenTheDialogOncePerGesture) {
    ASSERT_EQ(eq_ui_note(14, 127, 0), 1);
    EXPECT_EQ(eq_ui_cc(17, 60, 0, 1), 1);
    EXPECT_EQ(eq_ui_cc(17, 61, 0, 1), 1);
    EXPECT_EQ(eq_ui_cc(18, 62, 1, 1), 1);
    run_jobs();
    ASSERT_EQ(g_erase_dialogs.size(), 1u);
    EXPECT_EQ(g_erase_dialogs[0].second, 618);
    EXPECT_TRUE(g_sets.empty());
}

TEST_F(EqPage, KnobTurnsWriteThroughTheTakeover) {
    ASSERT_EQ(eq_ui_note(14, 127, 0), 1);
    // Jump mode is whatever the host says; a full sweep of K3 must reach the top either way.
    // The controller dispatcher counts every movement before the handlers see it.
    for (int v = 0; v <= 127; v += 4) {
        ktake_cc(2);
        eq_ui_cc(18, v, 0, 0);
    }
    ktake_cc(2);
    eq_ui_cc(18, 127, 0, 0);
    run_jobs();
    EXPECT_EQ(eq_ui_focus(), 2);
    EXPECT_NEAR(written_knob(619), 1.0f, 0.02f);
    // The shown value is the written one right after the write.
    const eq_knob_ops ops{reinterpret_cast<void*>(world().params[0]), nullptr, nullptr, nullptr};
    EXPECT_NEAR(eq_knob_cur(&ops, 2), 1.0f, 0.02f);
}

TEST_F(EqPage, DrawingShowsTheFlatCurveAtZeroDbAndDimsIt) {
    static uint32_t buf[320 * 164];
    const float knobs[5] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    eq_spectrum_clear();
    eq_draw(buf, 320, 164, 76, 88, knobs, 0, 0);
    // 0 dB sits 6/42 down the curve's scale (rows 89-187): row 102 or 103 as |H| rounds.
    auto curve_at = [&](int x, uint32_t colour) {
        return buf[(102 - 76) * 320 + x] == colour || buf[(103 - 76) * 320 + x] == colour;
    };
    for (int x : {20, 150, 290}) EXPECT_TRUE(curve_at(x, 0xffffffu)) << x;
    EXPECT_EQ(buf[(120 - 76) * 320 + 150], 0x0b0b0du); // graph background
    eq_draw(buf, 320, 164, 76, 88, knobs, 0, 1);
    EXPECT_TRUE(curve_at(150, 0x808080u));
    EXPECT_FALSE(curve_at(150, 0xffffffu));
    // Low killed: the curve's left end drops to the bottom of the scale.
    const float kill[5] = {0.0f, 0.5f, 0.5f, 0.5f, 0.5f};
    eq_draw(buf, 320, 164, 76, 88, kill, 0, 0);
    EXPECT_EQ(buf[(187 - 76) * 320 + 15], 0xffffffu);
    EXPECT_TRUE(curve_at(300, 0xffffffu)); // the high end stays at 0 dB
}

TEST_F(EqPage, SpectrumReadsAFullScaleSineNearZeroDbAndFalls) {
    eq_vis_target(1234);
    float blockbuf[1024];
    for (int k = 0; k < 1024; k++) blockbuf[k] = (float)sin(2 * M_PI * 1000.0 * k / 44100.0);
    float* chans[1] = {blockbuf};
    eq_vis_capture_planar(1234, chans, 1024, 1);
    eq_spectrum_clear();
    eq_spectrum_tick();
    const float* bands = eq_spectrum_bands();
    int best = 0;
    for (int k = 1; k < 72; k++)
        if (bands[k] > bands[best]) best = k;
    // 1 kHz lies in band 72 ln(1000/30)/ln 600.
    EXPECT_EQ(best, (int)(72 * std::log(1000.0 / 30) / std::log(600.0)));
    EXPECT_NEAR(bands[best], 0.0f, 3.0f);
    const float top = bands[best];
    for (int t = 1; t <= 20; t++) {
        eq_spectrum_tick(); // no new samples
        EXPECT_FLOAT_EQ(eq_spectrum_bands()[best], std::fmax(top - t, -120.0f));
        EXPECT_FLOAT_EQ(eq_spectrum_peaks()[best], top) << t;
    }
    eq_spectrum_tick();
    EXPECT_FLOAT_EQ(eq_spectrum_peaks()[best], top - 1.5f);
    for (int t = 0; t < 200; t++) eq_spectrum_tick();
    EXPECT_FLOAT_EQ(eq_spectrum_bands()[best], -120.0f);
    EXPECT_FLOAT_EQ(eq_spectrum_peaks()[best], -120.0f);
    // Another key does not reach this target's ring.
    float ring[4];
    const uint32_t before = eq_vis_read(ring, 4);
    eq_vis_capture_planar(99, chans, 64, 1);
    EXPECT_EQ(eq_vis_read(ring, 4), before);
}

TEST_F(EqPage, GotoFromPageZeroNeedsAParser) {
    riruve(1, 0);
    eq_ui_goto();
    EXPECT_NE(log_text().find("equi: goto -- no parser yet\n"), std::string::npos);
    riruve(1, 1);
    eq_ui_goto(); // already on page 1: no taps, the thread opens it
    EXPECT_NE(log_text().find("equi: goto EQ page (B3 page 1, 0 stock B3)\n"), std::string::npos);
    eq_ui_tick();
    EXPECT_TRUE(eq_ui_open());
    EXPECT_NE(log_text().find("equi: EQ page open (goto)\n"), std::string::npos);
}

} // namespace
