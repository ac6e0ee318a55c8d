// The mixer views: what input is consumed, how the selection moves and follows, and the pixels.
#include "mixfixture.h"

#include "padmix/mixmeter_int.h"
#include "padmix/mixview_int.h"
#include "padmix/strip_svc.h"
#include "font_host.h"
#include "screen/text.h"

#include <cstdio>
#include <vector>

using V = mix_fixture;

namespace {
int s26, s27, s28;
void frame(int view, int shift = 0, int first = 0, int state = 0) {
    mixview_frame(view, state, "Pad", shift, first, &s26, &s27, &s28);
}
uint32_t px(int row, int x, int y) {
    const int top = row == 26 ? 9 : row == 27 ? 40 : row == 33 ? 70 : 200;
    return mixview_test_pixels(row)[(y - top) * 320 + x];
}
} // namespace

TEST_F(V, ButtonsConsumedAsTheViewsAsk) {
    add_track("A");
    tick(1);
    frame(1, 0, 1);
    struct {
        int note, shift, state, result;
    } cases[] = {{12, 0, 1, 0}, {14, 0, 1, 0}, {12, 0, 0, 1}, {13, 0, 2, 1}, {54, 0, 0, 1},
                 {55, 1, 0, 0}, {111, 0, 0, 1}, {60, 0, 0, 0}};
    for (auto& c : cases)
        EXPECT_EQ(mixview_note(1, c.note, c.shift, c.state), c.result) << c.note;
    EXPECT_EQ(mixview_note(0, 14, 0, 0), 0);
    EXPECT_EQ(mixview_note(3, 14, 0, 0), 0);
}

TEST_F(V, KnobsFaderAndWheelOnTheSelectedStrip) {
    add_track("A");
    tick(1);
    frame(1, 0, 1);
    EXPECT_EQ(mixview_cc(1, 16, 90, 0, 2), 0); // the Knob FX screen has the knobs
    EXPECT_EQ(mixview_cc(1, 17, 10, 1, 0), 1); // SHIFT+K2: mute group
    ASSERT_EQ(g_x.mutegrp.size(), 1u);
    EXPECT_EQ(g_x.mutegrp[0], std::make_tuple(0, 1, 10));
    g_x.fader_on = 0;
    EXPECT_EQ(mixview_cc(1, 20, 50, 0, 0), 0);
    g_x.fader_on = 1;
    EXPECT_EQ(mixview_cc(1, 16, 127, 0, 0), 1);
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 1u);
    EXPECT_EQ(g_x.writes[0].value, 1.0f);
}

TEST_F(V, WithNoStripsEverythingIsConsumedAndNothingChanges) {
    g_x.master = 0;
    tick(1);
    frame(1, 0, 1);
    for (int cc : {16, 17, 18, 20}) EXPECT_EQ(mixview_cc(1, cc, 64, 0, 0), 1) << cc;
    EXPECT_EQ(mixview_note(1, 111, 0, 0), 1); // no valid selection: the wheel stays on the list
    EXPECT_EQ(mixview_cc(1, 100, 1, 0, 0), 1);
    EXPECT_EQ(g_mv[1].selected.load(), 0);
    run_ui();
    EXPECT_TRUE(g_x.writes.empty());
}

TEST_F(V, MasterHasNoMuteButSHIFTK2ChangesItsPan) {
    tick(1); // only the master
    frame(1, 0, 1);
    EXPECT_EQ(mixview_note(1, 14, 0, 0), 1);
    run_ui();
    EXPECT_TRUE(g_x.groups.empty());
    EXPECT_EQ(mixview_cc(1, 17, 0, 1, 0), 1);
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 1u);
    EXPECT_EQ(g_x.writes[0].id, 10);
    EXPECT_TRUE(g_x.mutegrp.empty());
}

TEST_F(V, WheelMovesTheSelectionWithinTheListAndPushTogglesVolumeMode) {
    add_track("A");
    add_track("B");
    tick(1);
    frame(1, 0, 1);
    for (int i = 0; i < 5; i++) mixview_cc(1, 100, 1, 0, 0);
    EXPECT_EQ(g_mv[1].selected.load(), 2);
    mixview_cc(1, 100, 127, 0, 0);
    EXPECT_EQ(g_mv[1].selected.load(), 1);
    mixview_note(1, 111, 0, 0);
    EXPECT_EQ(g_mv[1].wheel_volume.load(), 1);
    mixview_cc(1, 100, 126, 0, 0); // -2 steps on B's volume
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 1u);
    EXPECT_NEAR(g_x.writes[0].value, 0.48f, 1e-5);
    mixview_note(1, 111, 0, 0);
    EXPECT_EQ(g_mv[1].wheel_volume.load(), 0);
}

TEST_F(V, SelectionFollowsItsStripByIdentityAndAcrossViews) {
    const uint64_t a = add_track("A");
    const uint64_t b = add_track("B");
    add_submix();
    add_pad(program(a), 0, 36);
    add_pad(program(a), 1, 36);
    set_current(a);
    tick(1);
    frame(1, 0, 1);
    EXPECT_EQ(g_mv[1].selected.load(), 0); // the current track is marked
    mixview_cc(1, 100, 1, 0, 0);
    mixview_cc(1, 100, 1, 0, 0);
    frame(1);
    ASSERT_EQ(g_mv[1].selected.load(), 2); // the master
    // A submix strip appears before it: the selection stays on the master.
    mx_put32(program(b) + ch::prog_route, 1);
    mx_put32(program(b) + ch::prog_route + 4, 0);
    for (int i = 0; i < 10; i++) tick(1);
    frame(1);
    EXPECT_EQ(g_mv[1].selected.load(), 3);
    EXPECT_EQ(snap().strips[3].kind, 2);
    // Over to the pad mixer and back: each view keeps its own strip.
    tick(2);
    frame(2);
    mixview_cc(2, 100, 1, 0, 0);
    frame(2);
    tick(1);
    frame(1);
    EXPECT_EQ(g_mv[1].selected.load(), 3);
    tick(2);
    frame(2);
    EXPECT_EQ(g_mv[2].selected.load(), 1);
}

TEST_F(V, APadHitInThePadMixerSelectsThatPadOnceMarked) {
    const uint64_t a = add_track("A");
    set_current(a);
    for (int q = 0; q < 3; q++) add_pad(program(a), q, 36);
    select_pad(0);
    tick(2);
    frame(2, 0, 1);
    EXPECT_EQ(g_mv[2].selected.load(), 0);
    mixview_padhit(2);
    frame(2); // the host has not selected it yet
    EXPECT_EQ(g_mv[2].selected.load(), 0);
    select_pad(2);
    tick(2);
    frame(2);
    EXPECT_EQ(g_mv[2].selected.load(), 2);
    EXPECT_NE(log_text().find("mixview: pad hit A03 -> strip 3"), std::string::npos);
}

TEST_F(V, StripsArePlacedWithGapsBetweenKindsAndCentred) {
    for (int i = 0; i < 6; i++) add_track("T");
    add_submix();
    add_submix();
    for (uint64_t t : {g_x.tracks[0], g_x.tracks[1]}) {
        mx_put32(program(t) + ch::prog_route, 1);
        mx_put32(program(t) + ch::prog_route + 4, t == g_x.tracks[0] ? 0 : 1);
    }
    ASSERT_EQ(tick(1), 9);
    frame(1, 0, 1);
    // First strip at x 4: its selected body begins at x 6.
    EXPECT_EQ(px(27, 5, 100), 0x17171au);
    EXPECT_EQ(px(27, 6, 100), 0x2e2e33u);
    // The separator before the submixes: 6 strips of 38 after x 4, plus the 8-px gap, minus 5.
    EXPECT_EQ(px(27, 4 + 6 * 38 + 8 - 5, 100), 0x45454du);
    EXPECT_EQ(px(33, 318, 120), 0x808080u); // more to the right
    EXPECT_EQ(px(33, 1, 120), 0u);
    // The master alone on the second page, at x 141, with a left arrow.
    for (int i = 0; i < 8; i++) mixview_cc(1, 100, 1, 0, 0);
    frame(1);
    EXPECT_EQ(px(27, 143, 100), 0x2e2e33u);
    EXPECT_EQ(px(27, 142, 100), 0x17171au);
    EXPECT_EQ(px(33, 1, 120), 0x808080u);
    EXPECT_EQ(px(33, 318, 120), 0u);
}

TEST_F(V, MeterRowsAndRedAboveZeroDecibels) {
    const uint64_t t = add_track("A"); // with the master: two strips, the first at x 118
    const uint64_t c = program(t) + 120;
    mx_putf(c + ch::peak_l, 1.0f);
    mx_putf(c + ch::hold_l, 1.0f);
    mx_putf(c + ch::peak_r, 1.5f);
    tick(1);
    frame(1, 0, 1);
    const int x = 118;
    EXPECT_EQ(px(33, x + 15, 103), 0xffffffu); // bar up to row 101, no red at 0 dB
    EXPECT_EQ(px(33, x + 15, 101), 0xe02020u); // the hold mark of 1.0 is red, two rows
    EXPECT_EQ(px(33, x + 15, 102), 0xe02020u);
    EXPECT_EQ(px(33, x + 15, 100), 0x45454du);
    EXPECT_EQ(px(33, x + 21, 95), 0xe02020u); // above 0 dB in red
    EXPECT_EQ(px(33, x + 21, 110), 0xffffffu);
    EXPECT_EQ(px(33, x + 10, 101), 0xffffffu); // gain 1.0: fader mark at row 101
}

namespace {
// A picture of one row drawn here with the text module, to hold the frame's texts against.
struct want_row {
    int top, h;
    std::vector<uint32_t> px;
    want_row(int top_, int h_) : top(top_), h(h_), px(320 * (size_t)h_, 0) {}
    void centred(int x, int baseline, const char* t, uint32_t c) {
        text_draw(px.data(), 320, h, x - text_width(t, 704) / 2, baseline - top, t, c, 704);
    }
    // The columns x0..x1 of the frame's row and of this picture, all rows.
    bool same(int row, int x0, int x1) const {
        for (int y = 0; y < h; y++)
            for (int x = x0; x <= x1; x++)
                if (mixview_test_pixels(row)[y * 320 + x] != px[(size_t)y * 320 + x]) return false;
        return true;
    }
};
} // namespace

// The top bar's B1 and B3 texts by SHIFT and by the selected strip, against the same texts drawn
// here; the master never offers Mute or Solo.
TEST_F(V, TopBarTextsFollowShiftAndTheSelectedStrip) {
    font_host fh;
    ASSERT_TRUE(fh.ok);
    add_track("A");
    ASSERT_EQ(tick(1), 2);
    struct {
        int shift, wheel_to_master;
        const char* b1;
        const char* b3; // nullptr: none
    } cases[] = {{0, 0, "Pad", "Mute"}, {1, 0, "Inserts", "Solo"}, {0, 1, "Pad", nullptr},
                 {1, 1, "Inserts", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << c.shift << " master " << c.wheel_to_master);
        mixview_test_forget();
        frame(1, c.shift, 1);
        if (c.wheel_to_master) {
            mixview_cc(1, 100, 1, 0, 0);
            frame(1, c.shift);
        }
        ASSERT_EQ(s26, 1);
        want_row b1(9, 31), b3(9, 31);
        b1.centred(54, 23, c.b1, 0xffffff);
        if (c.b3) b3.centred(265, 23, c.b3, 0xffffff);
        EXPECT_TRUE(b1.same(26, 0, 33)) << "B1";
        EXPECT_TRUE(b3.same(26, 220, 319)) << "B3";
    }
    // SHIFT shows "Clear M/S" in place of the view's key.
    mixview_test_forget();
    frame(1, 1, 1);
    want_row b2(9, 31);
    b2.centred(160, 23, "Clear M/S", 0xffffff);
    EXPECT_TRUE(b2.same(26, 110, 210));
}

// The knob row's value texts: the gain in dB (or -inf, or none), the pan as C, Ln or Rn, and a
// track's output shortened to "Trk".
TEST_F(V, KnobRowValueTexts) {
    font_host fh;
    ASSERT_TRUE(fh.ok);
    const uint64_t t = add_track("A");
    const uint64_t c = program(t) + 120;
    struct {
        float gain, pan;
        const char* vol;
        const char* pan_text;
    } cases[] = {{1.0f, 0.5f, "+0.0", "C"},   {0.0f, 0.0f, "-inf", "L50"},
                 {0.5f, 1.0f, "-6.0", "R50"}, {2.0f, 0.254f, "+6.0", "L25"},
                 {-1.0f, 0.75f, "", "R25"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.vol);
        mx_putf(c + ch::gain, k.gain);
        mx_putf(c + ch::pan, k.pan);
        mx_putf(c + ch::volume, 0.5f);
        tick(1);
        mixview_test_forget();
        frame(1, 0, 1);
        ASSERT_EQ(s28, 1);
        std::vector<uint32_t> want(320 * 40, 0);
        text_knob(want.data(), 320, 40, 200, 0, "Vol", k.vol, 0, 0.5f, 0xffffff, 0x808080);
        text_knob_arrow(want.data(), 320, 40, 200, 0, 0, 0.0f);
        text_knob(want.data(), 320, 40, 200, 1, "Pan", k.pan_text, 1, k.pan, 0xffffff, 0x808080);
        text_knob_arrow(want.data(), 320, 40, 200, 1, 0, 0.0f);
        bool same = true;
        for (int y = 0; y < 40 && same; y++)
            for (int x = 0; x < 212 && same; x++)
                same = mixview_test_pixels(28)[y * 320 + x] == want[(size_t)y * 320 + x];
        EXPECT_TRUE(same) << "Vol and Pan columns";
    }
    // A pad routed to its track shows "Trk 3" under Out.
    static strip_services s;
    s = g_strip;
    s.route_name = [](uint64_t, int, char* buf, size_t size) { snprintf(buf, size, "Track 3"); };
    strip_set_services_for_test(&s);
    set_current(t);
    add_pad(program(t), 0, 36);
    select_pad(0);
    tick(2);
    mixview_test_forget();
    frame(2, 0, 1);
    const strip_snapshot snap_now = snap();
    ASSERT_GE(snap_now.count, 1);
    std::vector<uint32_t> want(320 * 40, 0);
    text_knob_info(want.data(), 320, 40, 200, 2, "Out", "Trk 3", 0, snap_now.strips[0].zone, 0xffffff,
                   0x808080);
    text_knob_arrow(want.data(), 320, 40, 200, 2, 0, 0.0f);
    bool same = true;
    for (int y = 0; y < 40 && same; y++)
        for (int x = 214; x < 320 && same; x++)
            same = mixview_test_pixels(28)[y * 320 + x] == want[(size_t)y * 320 + x];
    EXPECT_TRUE(same) << "the Out column";
}
