// SEQ and PAD BANK gestures, the jobs they post and what the host and neighbours receive.
#include "core/dispatch.h"
#include "core/hostcall.h"
#include "core/selection.h"
#include "fixture.h"
#include "testenv.h"
#include "tracks/trksel_mod.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct SelectTest : ::testing::Test {
    test_root root;
};

int cur_seq() { return trksel_seq_index((uint64_t)model().project); }

} // namespace

TEST_F(SelectTest, SeqTapReachesStockOnceUsedSeqReachesNothing) {
    ts_setup(3, 20);
    EXPECT_EQ(trksel_seq_note(7, 127, 0), HELD_CONSUMED);
    EXPECT_EQ(trksel_seq_note(7, 0, 0), HELD_TAP);
    ts_run_ui();
    // with the wheel turned between press and release: nothing for stock, the apply job selects
    EXPECT_EQ(trksel_seq_note(7, 127, 0), HELD_CONSUMED);
    EXPECT_EQ(trksel_cc(100, 3), 1);
    EXPECT_EQ(trksel_cc(100, 127), 1); // -1
    EXPECT_EQ(trksel_seq_note(7, 0, 0), HELD_CONSUMED);
    EXPECT_EQ(trksel_cc(100, 1), 0); // released: the wheel is the host's again
    ts_run_ui();
    EXPECT_EQ(cur_seq(), 2);
    EXPECT_NE(log_text().find("trksel: SEQ + encoder: sequence S03 (from S01)\n"),
              std::string::npos);
    // the wheel past the last sequence stops at it
    trksel_seq_note(7, 127, 0);
    trksel_cc(100, 60);
    trksel_seq_note(7, 0, 0);
    ts_run_ui();
    EXPECT_EQ(cur_seq(), 19);
}

TEST_F(SelectTest, SeqWithAnotherButtonPressesSeqAndDeclinesWhenBlocked) {
    ts_setup(3, 20);
    trksel_seq_note(7, 127, 0);
    EXPECT_EQ(trksel_seq_note(49, 127, 1), HELD_PASS); // SHIFT does not end the hold
    EXPECT_EQ(trksel_seq_note(12, 127, 0), HELD_PRESS);
    EXPECT_EQ(trksel_seq_held(), 0);
    EXPECT_EQ(trksel_seq_note(7, 0, 0), HELD_PASS); // its release is the host's
    EXPECT_EQ(trksel_seq_note(7, 127, 1), HELD_PASS);
    model().question = 1;
    EXPECT_EQ(trksel_seq_note(7, 127, 0), HELD_PASS);
}

TEST_F(SelectTest, SeqGridShowsAfterTheWheelAndGridToggleUsesTheHold) {
    ts_setup(3, 20);
    trksel_seq_note(7, 127, 0);
    EXPECT_EQ(trksel_grid_kind(), 0);
    g_ts.seq_press_ms.store(trksel_now_ms() - 300);
    EXPECT_EQ(trksel_grid_kind(), 2);
    trksel_grid_used(2);
    EXPECT_EQ(trksel_seq_note(7, 0, 0), HELD_CONSUMED);
}

// While SEQ is held the sequence rule alone decides, before and after its 300 ms: a latched
// track grid of a PAD BANK hold does not show through.
TEST_F(SelectTest, SeqHeldKeepsTheSeqRuleOverALatchedTrackGrid) {
    ts_setup(16, 20);
    ts_pad_bank_down(true);
    trksel_cc(100, 1); // a pick: the track grid latched for this hold
    ASSERT_EQ(trksel_grid_kind(), 1);
    trksel_seq_note(7, 127, 0);
    ASSERT_EQ(trksel_seq_held(), 1);
    EXPECT_EQ(trksel_grid_kind(), 0);
    g_ts.seq_press_ms.store(trksel_now_ms() - 300);
    EXPECT_EQ(trksel_grid_kind(), 2);
}

TEST_F(SelectTest, SeqPadSelectsAtOnceWhenStoppedAndQueuesWhilePlaying) {
    ts_setup(3, 40);
    ts_set_bank(1);
    trksel_seq_note(7, 127, 0);
    uint8_t msg[24] = {0x99, 0x28, 100};
    uint32_t len = 3;
    memcpy(msg + 16, &len, 4);
    EXPECT_EQ(trksel_pad_hook(0x7000, 4, (uint64_t)msg), 1);
    ts_run_ui();
    EXPECT_EQ(cur_seq(), 20);
    EXPECT_NE(log_text().find("trksel: SEQ + pad: sequence S21 (from S01)\n"), std::string::npos);

    model().playing = 1;
    trksel_pad_hook(0x7000, 5, (uint64_t)msg);
    ts_run_ui();
    EXPECT_EQ(cur_seq(), 20);
    EXPECT_NE(log_text().find("sequence S22 (from S21) queued\n"), std::string::npos);
    uint32_t rgb[16];
    ASSERT_EQ(trksel_seq_rgb(rgb), 1);
    EXPECT_EQ(rgb[5], 0xff0000u);
    EXPECT_EQ(rgb[4], 0x00ff00u);
    EXPECT_EQ(rgb[6], 0xffff00u);
    ASSERT_FALSE(model().grids.empty());
    const track_grid& g = model().grids.back();
    EXPECT_EQ(model().grid_kinds.back(), 2);
    EXPECT_EQ(g.number_base, 16);
    EXPECT_EQ(g.red_cell, 6);
    EXPECT_STREQ(g.name[0], "S17");
    EXPECT_STREQ(g.title, "Sequences");
    // the sequence starts playing: the queue ends
    trksel_seq_hook(0, (uint64_t)model().seqs[21], 0, 0);
    EXPECT_EQ(g_ts.queued_seq.load(), -1);
    EXPECT_NE(log_text().find("trksel: queued S22 plays now\n"), std::string::npos);
    // a queue also ends when the transport stops
    g_ts.queued_seq.store(7);
    trksel_next_poll();
    EXPECT_EQ(g_ts.queued_seq.load(), 7);
    model().playing = 0;
    trksel_next_poll();
    EXPECT_EQ(g_ts.queued_seq.load(), -1);
}

TEST_F(SelectTest, NoSequencerNoBank) {
    ts_setup(3, 20);
    memset(model().sequencer, 0, 8);
    trksel_select_sequence(3, "pad");
    EXPECT_EQ(log_text(), "trksel: SEQ + pad: no Sequencer -- no select\n");
    log_clear();
    memset(model().padbank + 320, 0, 8);
    trksel_state.seq_pad.store(2);
    trksel_seq_pad_job(nullptr);
    EXPECT_EQ(log_text(), "trksel: SEQ + pad 3: no bank -- no select\n");
}

TEST_F(SelectTest, WheelSteps) {
    const struct { int value, step; } cases[] = {{1, 1}, {64, 64}, {65, -63}, {127, -1}};
    for (auto c : cases) {
        ts_setup(16, 20);
        ts_pad_bank_down(true);
        EXPECT_EQ(trksel_cc(100, c.value), 1);
        EXPECT_EQ(g_ts.bank_delta.load(), c.step) << c.value;
        EXPECT_EQ(model().padbank[344], 1);
    }
}

TEST_F(SelectTest, PadBankPadNeedsShiftOrWheel) {
    ts_setup(3, 20);
    ts_pad_bank_down(true);
    EXPECT_EQ(trksel_pick_armed(), 0);
    uint8_t msg[24] = {0x99, 0x28, 100};
    uint32_t len = 3;
    memcpy(msg + 16, &len, 4);
    EXPECT_EQ(trksel_pad_hook(0x7000, 9, (uint64_t)msg), 0);
    // the module's flag alone is not enough: the host's own held bit must be set
    model().padbank[176] = 0;
    trksel_shift(1);
    EXPECT_EQ(trksel_pick_armed(), 0);
}

TEST_F(SelectTest, ShiftPadBankPadPastTheLastTrackMakesANewOne) {
    ts_setup(3, 20);
    ts_pad_bank_down(true);
    trksel_shift(1);
    uint8_t msg[24] = {0x99, 0x28, 100};
    uint32_t len = 3;
    memcpy(msg + 16, &len, 4);
    EXPECT_EQ(trksel_pad_hook(0x7000, 9, (uint64_t)msg), 1);
    EXPECT_EQ(trksel_preview(0, 3), 3);
    ts_run_ui();
    EXPECT_STREQ(model().grids.back().title, "New Track");
    EXPECT_EQ(model().grids.back().white_cell, 4);
    uint32_t rgb[16] = {};
    trksel_shift(0);
    ts_pad_bank_down(false);
    ts_run_ui();
    EXPECT_EQ(model().created, 3);
    EXPECT_EQ(trksel_preview(0, 3), -1);
    EXPECT_EQ(trksel_bank_rgb(rgb), 0);
}

TEST_F(SelectTest, PickOfAnExistingTrackAndTheSixteenTrackCap) {
    ts_setup(16, 20);
    ts_pad_bank_down(true);
    for (int i = 0; i < 20; i++) trksel_cc(100, 1);
    EXPECT_EQ(trksel_preview(0, 16), 15);
    ts_run_ui();
    EXPECT_STREQ(model().grids.back().title, "Track 16");
    // the grid stays latched for the rest of the hold
    EXPECT_EQ(trksel_grid_kind(), 1);
    ts_pad_bank_down(false);
    ts_calls();
    ts_run_ui();
    EXPECT_EQ(model().created, -1);
    EXPECT_NE(ts_calls().find("set_track(15)"), std::string::npos);
}

TEST_F(SelectTest, MovesWithPadBank) {
    ts_setup(3, 20);
    EXPECT_EQ(trksel_move_note(54, 127, 0), 0); // PAD BANK not held
    ts_pad_bank_down(true);
    EXPECT_EQ(trksel_move_note(54, 127, 1), 0); // with SHIFT: not taken
    EXPECT_EQ(trksel_move_note(54, 0, 1), 0);
    EXPECT_EQ(trksel_move_note(55, 127, 0), 1);
    EXPECT_EQ(trksel_move_note(55, 0, 0), 1);
    EXPECT_EQ(trksel_move_note(55, 0, 0), 0);
    EXPECT_EQ(ts_calls(), "move(-1)");
}

TEST_F(SelectTest, PadBankLedRule) {
    ts_setup(3, 20);
    alignas(16) static uint8_t a[9100], b[400];
    alignas(16) uint8_t o[64] = {};
    uint64_t pa = (uint64_t)a, pb = (uint64_t)b;
    memcpy(o + 24, &pa, 8);
    memcpy(o + 48, &pb, 8);
    const struct { uint8_t b315, a8864, a9040; int level; } cases[] = {
        {0, 1, 1, 0}, {1, 0, 0, 1}, {1, 1, 0, 2}, {1, 0, 1, 2}, {2, 1, 1, 0}};
    for (auto c : cases) {
        b[315] = c.b315;
        a[8864] = c.a8864;
        a[9040] = c.a9040;
        EXPECT_EQ(trksel_pbled_hook((uint64_t)o), 1);
        EXPECT_EQ(ts_calls(), "led(" + std::to_string((pa + 9048) & 0xffff) + "," +
                                  std::to_string(c.level) + ")");
    }
    memset(o + 48, 0, 8);
    trksel_pbled_hook((uint64_t)o);
    EXPECT_EQ(ts_calls(), "");
}

namespace {
std::string g_assigned;
uint64_t g_bounds[3];
uint64_t f_bounds(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t, uint64_t,
                  uint64_t) {
    g_bounds[0] = a0;
    g_bounds[1] = a1;
    g_bounds[2] = a2;
    return 9;
}
std::string label(int pad) {
    char buf[32];
    trksel_label_text(pad, buf, sizeof buf);
    return buf;
}
} // namespace

TEST_F(SelectTest, SelectionLabelNamesSequenceTrackAndPad) {
    ts_setup(4, 20);
    uint64_t s2 = (uint64_t)model().seqs[2], t1 = (uint64_t)model().tracks[1];
    memcpy(model().project + 456, &s2, 8);
    memcpy(model().project + 320, &t1, 8);
    EXPECT_EQ(label(20), "S03 T02 B05");
    EXPECT_EQ(label(127), "S03 T02 H16");
    // no current sequence: no sequence part
    const uint64_t none = 0;
    memcpy(model().project + 456, &none, 8);
    EXPECT_EQ(label(0), "T02 A01");
    // the current track is not a drum track: no track part
    memcpy(model().project + 456, &s2, 8);
    const uint64_t other = (uint64_t)model().tracks[9];
    memcpy(model().project + 320, &other, 8);
    EXPECT_EQ(label(20), "S03 B05");
    // a PAD BANK pick past the last of four tracks: the new track's number with a plus sign
    memcpy(model().project + 320, &t1, 8);
    trksel_state.pick_pad.store(4);
    g_ts.pick_pending.store(1);
    EXPECT_EQ(label(20), "S03 T05+ B05");
    // the redirect writes it into the host's string and keeps the pad
    const host_string_assign_fn was = g_hc.string_assign;
    g_hc.string_assign = [](host_string*, const char* text) { g_assigned = text; };
    host_string hs{};
    trksel_label_hook(&hs, 21);
    EXPECT_EQ(g_assigned, "S03 T05+ B06");
    EXPECT_EQ(g_ts.label_pad.load(), 21);
    g_hc.string_assign = was;
}

TEST_F(SelectTest, LabelBoxWidensAndTheNameFieldMovesRight) {
    ts_setup(2, 2);
    fakehost_fn(ts_host(), trksel_off::bounds, f_bounds);
    trksel_label_place(ts_host().base); // no call sites here: only the base is kept
    EXPECT_EQ(trksel_lbounds_hook(7, 10, 100, 0, 0, 0, 0, 0), 9u);
    EXPECT_EQ(g_bounds[0], 7u);
    EXPECT_EQ(g_bounds[1], 10u);
    EXPECT_EQ(g_bounds[2], 136u);
    trksel_nbounds_hook(7, 10, 100, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_bounds[1], 46u);
    EXPECT_EQ(g_bounds[2], 64u);
}
