/*
 * Sends single button notes through host_note and checks which handlers were asked, in what order,
 * and what the stock handler received in the end. The handlers are recorders: rec().answers sets
 * what a handler returns, rec().calls collects the calls, and joined() turns them into the text
 * the tests compare. A test sets its answers, sends a note, then compares. The dispatcher keeps
 * state from one note to the next, such as held buttons, a release still to be swallowed and the
 * last parser, so unrelated scenarios need a reset between them. Posted jobs wait in ui_queue()
 * until run_ui() runs them.
 */
#include "core/dispatch.h"
#include "core/start.h"
#include "fixture.h"
#include "recorder.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

// Starts each test with no button held, no recorded calls and no prepared answers. A handler
// without an answer returns 0, which means it did not take the note, so a test only names the
// handlers that should behave differently.
struct NoteDispatch : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        // Held SHIFT and ERASE and pending swallows live in the dispatcher, not in this object, so
        // a new fixture alone would not clear them.
        dispatch_reset_for_test();
        rec().clear();
        // g_host is global, and one test below puts an address in record_flag_set. Zeroing it here
        // keeps that address from reaching the tests that count the jobs in the UI queue.
        g_host.record_flag_set = 0;
    }
    // Puts a button in the held state the way the surface does, then forgets the calls.
    void hold(int note) {
        // The press takes the normal way through host_note, so the dispatcher sets its own held
        // state. hold(49) leaves SHIFT held and hold(9) leaves ERASE held.
        host_note(k_parser, note, 127);
        // Only the calls are dropped. Answers prepared before hold() stay in force, and they also
        // apply to the press it sends, so set them afterwards if the press must run undisturbed.
        rec().calls.clear();
    }
};

// Everything a B1 press visits when no module takes it.
const char* k_b1_walk =
    "tuner_note(12,127) trkmute_note(12,127,0) trksel_note(12,127) selgrid_note(12,127) "
    "recq_note(12,127) dialog_note(12,127) kfxpick_note(12,127,0) knobfx_recundo_note(12,127,0) trkname_note(12,127,0) trksel_move_note(12,127,0) "
    "padmix_note(12,127,0) export_note(12,127,0) savefolder_note(12,127,0) stepscr_erase_q_note(12,127) stepscr_seq_note(12,127,0) "
    "trksel_seq_note(12,127,0) stepscr_riruve_note(12,127,0) faderstep_note(12,127) settings_note(12,127,0) stepscr_note(12,127,0) "
    "eq_ui_note(12,127,0) tail_ui_note(12,127) rsui_note(12,127) recfx_note(12,127) songclr_note(12,127) tseq_note(12,127) overdub_note(12,127) eraseall_note(12,127) namegen_note(12,127,0) scale_note(12,127,0)";

// One row of the table: the answers and held button that set the scene, the event itself, and what
// must be seen after it. The row describes one host_note call; the press that sets up a held
// button is not part of the expected text.
struct note_case {
    const char* what;
    // Handler name and return value. 1 takes the note and 0 passes it on. Some handlers also use
    // 2, which taps a button in stock and ends the walk, or 3, which presses it in stock and lets
    // the walk go on.
    std::vector<std::pair<std::string, int>> answers;
    int held; // a button held before the event (0 none)
    int note, velocity;
    std::string calls; // handlers that ran, in order, with what stock received ("stock(n,v)")
    // The held flags after the event. They are checked apart from the calls because a handler that
    // takes the note must not stop the state from being updated: ERASE taken by track mute never
    // gets as far as stepscr_erase, yet erase_after is 1.
    int shift_after, erase_after;
};

// The third argument of many handlers is the SHIFT state, and its timing matters. When SHIFT
// itself is pressed, trkmute_note still sees the old state, 0, while eq_ui_note and the handlers
// after it see 1; on release it is 1 and then 0. An answer of 1 from eq_ui_note does not end the
// SHIFT walk: every SHIFT handler must hear of the change, and stock gets the note too.
TEST_F(NoteDispatch, OrderResultsAndWhatStockReceives) {
    // Worked rows: note 12 | 0x80 is 140 and velocity 0xff is 255; keeping seven bits gives 12 and
    // 127. Answer 2 from kfxpick_note sends stock(0,127) and stock(0,0), then stops. Answer 3
    // sends only stock(0,127), asks the remaining handlers and ends with stock(12,127). An answer
    // of 1 from stepscr_erase_q_note turns note 13 at velocity 100 into stock(12,100), so the
    // velocity is kept while the note changes.
    const std::vector<note_case> cases = {
        {"nobody takes B1: every handler, then stock", {}, 0, 12, 127,
         std::string(k_b1_walk) + " stock(12,127)", 0, 0},
        {"a dialog takes B1: the walk ends there", {{"dialog_note", 1}}, 0, 12, 127,
         "tuner_note(12,127) trkmute_note(12,127,0) trksel_note(12,127) selgrid_note(12,127) "
         "recq_note(12,127) dialog_note(12,127)",
         0, 0},
        {"the tuner is asked first", {{"tuner_note", 1}}, 0, 12, 127, "tuner_note(12,127)", 0, 0},
        {"the export page takes B1: the save-folder page is never asked", {{"export_note", 1}}, 0, 12,
         127,
         "tuner_note(12,127) trkmute_note(12,127,0) trksel_note(12,127) selgrid_note(12,127) "
         "recq_note(12,127) dialog_note(12,127) kfxpick_note(12,127,0) "
         "knobfx_recundo_note(12,127,0) trkname_note(12,127,0) trksel_move_note(12,127,0) "
         "padmix_note(12,127,0) export_note(12,127,0)",
         0, 0},
        {"overdub takes B1: erase-all and the rest never asked", {{"overdub_note", 1}}, 0, 12, 127,
         "tuner_note(12,127) trkmute_note(12,127,0) trksel_note(12,127) selgrid_note(12,127) "
         "recq_note(12,127) dialog_note(12,127) kfxpick_note(12,127,0) "
         "knobfx_recundo_note(12,127,0) trkname_note(12,127,0) trksel_move_note(12,127,0) "
         "padmix_note(12,127,0) export_note(12,127,0) savefolder_note(12,127,0) "
         "stepscr_erase_q_note(12,127) stepscr_seq_note(12,127,0) trksel_seq_note(12,127,0) "
         "stepscr_riruve_note(12,127,0) faderstep_note(12,127) settings_note(12,127,0) "
         "stepscr_note(12,127,0) eq_ui_note(12,127,0) tail_ui_note(12,127) rsui_note(12,127) "
         "recfx_note(12,127) songclr_note(12,127) tseq_note(12,127) overdub_note(12,127)",
         0, 0},
        {"high bits of note and velocity are dropped", {{"tuner_note", 1}}, 0, 12 | 0x80, 0xff,
         "tuner_note(12,127)", 0, 0},
        {"ERASE press reaches stock without a dialog", {}, 0, 9, 127,
         "tuner_note(9,127) trkmute_note(9,127,0) stepscr_erase(1) copyx_note(9,127,0) "
         "dialog_note(9,127) stock(9,127)",
         0, 1},
        {"ERASE press taken by a dialog still holds ERASE", {{"dialog_note", 1}}, 0, 9, 127,
         "tuner_note(9,127) trkmute_note(9,127,0) stepscr_erase(1) copyx_note(9,127,0) "
         "dialog_note(9,127)",
         0, 1},
        {"ERASE taken by track mute still holds ERASE", {{"trkmute_note", 1}}, 0, 9, 127,
         "tuner_note(9,127) trkmute_note(9,127,0)", 0, 1},
        {"ERASE release", {}, 9, 9, 0,
         "tuner_note(9,0) trkmute_note(9,0,0) stepscr_erase(0) copyx_note(9,0,0) "
         "dialog_note(9,0) stock(9,0)",
         0, 0},
        {"SHIFT press: all seventeen SHIFT handlers, then stock", {{"eq_ui_note", 1}}, 0, 49, 127,
         "tuner_note(49,127) trkmute_note(49,127,0) eq_ui_note(49,127,1) scale_ui_shift(1) "
         "namegen_note(49,127,1) chop_shift(1) trksel_shift(1) keys_ui_shift(1) "
         "stereo_ui_shift(1) recfx_shift(1) songclr_shift(1) rsui_shift(1) stepscr_shift(1) "
         "dialog_shift(1) padmix_shift(1) trkname_shift(1) newfolder_shift(1) sspads_shift(1) "
         "overlay_shift(1) stock(49,127)",
         1, 0},
        {"SHIFT release", {}, 49, 49, 0,
         "tuner_note(49,0) trkmute_note(49,0,1) eq_ui_note(49,0,0) scale_ui_shift(0) "
         "namegen_note(49,0,0) chop_shift(0) trksel_shift(0) keys_ui_shift(0) "
         "stereo_ui_shift(0) recfx_shift(0) songclr_shift(0) rsui_shift(0) stepscr_shift(0) "
         "dialog_shift(0) padmix_shift(0) trkname_shift(0) newfolder_shift(0) sspads_shift(0) "
         "overlay_shift(0) stock(49,0)",
         0, 0},
        {"a press while ERASE is held tells the step screen first", {{"tuner_note", 0},
                                                                      {"selgrid_note", 1}},
         9, 12, 127,
         "tuner_note(12,127) trkmute_note(12,127,0) stepscr_erase_combo() trksel_note(12,127) "
         "selgrid_note(12,127)",
         0, 1},
        {"quick pick 2 taps note 0 in stock and consumes", {{"kfxpick_note", 2}}, 0, 12, 127,
         "tuner_note(12,127) trkmute_note(12,127,0) trksel_note(12,127) selgrid_note(12,127) "
         "recq_note(12,127) dialog_note(12,127) kfxpick_note(12,127,0) stock(0,127) stock(0,0)",
         0, 0},
        {"quick pick 3 presses note 0 in stock and goes on", {{"kfxpick_note", 3}}, 0, 12, 127,
         "tuner_note(12,127) trkmute_note(12,127,0) trksel_note(12,127) selgrid_note(12,127) "
         "recq_note(12,127) dialog_note(12,127) kfxpick_note(12,127,0) stock(0,127) knobfx_recundo_note(12,127,0) "
         "trkname_note(12,127,0) trksel_move_note(12,127,0) padmix_note(12,127,0) export_note(12,127,0) savefolder_note(12,127,0) stepscr_erase_q_note(12,127) "
         "stepscr_seq_note(12,127,0) trksel_seq_note(12,127,0) stepscr_riruve_note(12,127,0) "
         "faderstep_note(12,127) settings_note(12,127,0) stepscr_note(12,127,0) eq_ui_note(12,127,0) tail_ui_note(12,127) rsui_note(12,127) recfx_note(12,127) songclr_note(12,127) tseq_note(12,127) overdub_note(12,127) eraseall_note(12,127) namegen_note(12,127,0) "
         "scale_note(12,127,0) stock(12,127)",
         0, 0},
        {"B2 on the ERASE+pad question goes to stock as B1", {{"stepscr_erase_q_note", 1}}, 0, 13,
         100,
         "tuner_note(13,100) trkmute_note(13,100,0) trksel_note(13,100) selgrid_note(13,100) "
         "recq_note(13,100) dialog_note(13,100) kfxpick_note(13,100,0) knobfx_recundo_note(13,100,0) trkname_note(13,100,0) trksel_move_note(13,100,0) "
         "padmix_note(13,100,0) export_note(13,100,0) savefolder_note(13,100,0) stepscr_erase_q_note(13,100) stock(12,100)",
         0, 0},
        {"SEQ 2 from track selection taps SEQ in stock", {{"trksel_seq_note", 2}}, 0, 7, 127,
         "tuner_note(7,127) trkmute_note(7,127,0) trksel_note(7,127) selgrid_note(7,127) "
         "recq_note(7,127) dialog_note(7,127) kfxpick_note(7,127,0) knobfx_recundo_note(7,127,0) trkname_note(7,127,0) trksel_move_note(7,127,0) "
         "padmix_note(7,127,0) export_note(7,127,0) savefolder_note(7,127,0) stepscr_erase_q_note(7,127) stepscr_seq_note(7,127,0) "
         "trksel_seq_note(7,127,0) stock(7,127) stock(7,0)",
         0, 0},
        {"SEQ 3 from the step screen presses SEQ and goes on, track selection not asked",
         {{"stepscr_seq_note", 3}, {"stepscr_note", 1}}, 0, 7, 127,
         "tuner_note(7,127) trkmute_note(7,127,0) trksel_note(7,127) selgrid_note(7,127) "
         "recq_note(7,127) dialog_note(7,127) kfxpick_note(7,127,0) knobfx_recundo_note(7,127,0) trkname_note(7,127,0) trksel_move_note(7,127,0) "
         "padmix_note(7,127,0) export_note(7,127,0) savefolder_note(7,127,0) stepscr_erase_q_note(7,127) stepscr_seq_note(7,127,0) "
         "stock(7,127) stepscr_riruve_note(7,127,0) faderstep_note(7,127) settings_note(7,127,0) stepscr_note(7,127,0)",
         0, 0},
        {"RIRUVE 2 taps RIRUVE", {{"stepscr_riruve_note", 2}}, 0, 6, 127,
         "tuner_note(6,127) trkmute_note(6,127,0) trksel_note(6,127) selgrid_note(6,127) "
         "recq_note(6,127) dialog_note(6,127) kfxpick_note(6,127,0) knobfx_recundo_note(6,127,0) trkname_note(6,127,0) trksel_move_note(6,127,0) "
         "padmix_note(6,127,0) export_note(6,127,0) savefolder_note(6,127,0) stepscr_erase_q_note(6,127) stepscr_seq_note(6,127,0) "
         "trksel_seq_note(6,127,0) stepscr_riruve_note(6,127,0) stock(6,127) stock(6,0)",
         0, 0},
        {"SHIFT+SEQ opens the step screen's Track View, then goes on", {{"stepscr_seq_note", 1}},
         49, 7, 127,
         "tuner_note(7,127) trkmute_note(7,127,1) trksel_note(7,127) selgrid_note(7,127) "
         "recq_note(7,127) dialog_note(7,127) kfxpick_note(7,127,1) knobfx_recundo_note(7,127,1) trkname_note(7,127,1) trksel_move_note(7,127,1) "
         "padmix_note(7,127,1) export_note(7,127,1) savefolder_note(7,127,1) stepscr_erase_q_note(7,127) stepscr_view(1) "
         "stepscr_seq_note(7,127,1)",
         1, 0},
        {"SHIFT+RIRUVE set to Pad View: no shortcut, Pad View, then offered on",
         {{"settings_riruve_fn", 3}, {"settings_riruve_step_edit", 1}}, 49, 6, 127,
         "tuner_note(6,127) trkmute_note(6,127,1) trksel_note(6,127) selgrid_note(6,127) "
         "recq_note(6,127) dialog_note(6,127) kfxpick_note(6,127,1) knobfx_recundo_note(6,127,1) trkname_note(6,127,1) trksel_move_note(6,127,1) "
         "padmix_note(6,127,1) export_note(6,127,1) savefolder_note(6,127,1) stepscr_erase_q_note(6,127) context_question_active() "
         "settings_riruve_fn() settings_riruve_step_edit() stepscr_view(0) "
         "stepscr_seq_note(6,127,1) trksel_seq_note(6,127,1) stepscr_riruve_note(6,127,1) "
         "faderstep_note(6,127) settings_note(6,127,1) stepscr_note(6,127,1) eq_ui_note(6,127,1) tail_ui_note(6,127) rsui_note(6,127) recfx_note(6,127) songclr_note(6,127) tseq_note(6,127) overdub_note(6,127) eraseall_note(6,127) namegen_note(6,127,1) "
         "scale_note(6,127,1) stock(6,127)",
         1, 0},
        {"SHIFT+RIRUVE under a Question screen asks no shortcut",
         {{"context_question_active", 1}, {"stepscr_riruve_note", 1}}, 49, 6, 127,
         "tuner_note(6,127) trkmute_note(6,127,1) trksel_note(6,127) selgrid_note(6,127) "
         "recq_note(6,127) dialog_note(6,127) kfxpick_note(6,127,1) knobfx_recundo_note(6,127,1) trkname_note(6,127,1) trksel_move_note(6,127,1) "
         "padmix_note(6,127,1) export_note(6,127,1) savefolder_note(6,127,1) stepscr_erase_q_note(6,127) context_question_active() "
         "settings_riruve_step_edit() stepscr_seq_note(6,127,1) trksel_seq_note(6,127,1) "
         "stepscr_riruve_note(6,127,1)",
         1, 0},
    };
    for (const auto& c : cases) {
        // All rows share the same check lines, so the row's text in the failure message is the
        // only way to tell which one broke.
        SCOPED_TRACE(c.what);
        // Some rows end with SHIFT or ERASE held. Without this reset the next row would begin with
        // that button down and its walk would differ, for example by an extra
        // stepscr_erase_combo().
        dispatch_reset_for_test();
        // Clears the answers as well as the calls. Otherwise the row where the tuner takes B1
        // would cut every later walk short at the first handler.
        rec().clear();
        // Has to come before the answers are set, so that the press that brings about the held
        // state runs with no handler taking it.
        if (c.held) hold(c.held);
        for (auto& [name, r] : c.answers) rec().answers[name] = r;
        // The event under test. Its velocity also tells press from release: the rows with velocity
        // 0 are releases.
        host_note(k_parser, c.note, c.velocity);
        // Compares the whole text, so an extra call, a lost one or two in the wrong order fails
        // the row. A handler added to the walk must be added to every row that gets that far.
        EXPECT_EQ(joined(), c.calls);
        EXPECT_EQ(zov_shift_held(), c.shift_after);
        EXPECT_EQ(zov_erase_held(), c.erase_after);
    }
}

// With SHIFT held, an answer of 5 from settings_riruve_fn makes RIRUVE run a shortcut instead of
// reaching stock. The table above shows answer 3 going on to stock with no shortcut.
TEST_F(NoteDispatch, ShortcutPressSwallowsItsRelease) {
    hold(49);
    rec().answers["settings_riruve_fn"] = 5;
    host_note(k_parser, 6, 127);
    // The recorder prints decimal: 28672 is 0x7000, and 5 is the function number
    // settings_riruve_fn gave. The text is searched rather than compared whole because only this
    // call matters here.
    EXPECT_NE(joined().find("shortcuts_button(28672,5)"), std::string::npos) << joined();
    EXPECT_EQ(joined().find("stock"), std::string::npos) << joined();
    rec().calls.clear();
    // Stock never saw the press, so it must not see a release on its own. The swallow happens
    // before stepscr_seq_note would be asked; handlers earlier in the walk may still hear of the
    // release.
    host_note(k_parser, 6, 0);
    EXPECT_EQ(joined().find("stock"), std::string::npos) << joined();
    EXPECT_EQ(joined().find("stepscr_seq_note"), std::string::npos) << "swallowed at its step";
    // The next release is an ordinary one again.
    rec().calls.clear();
    // A second release with no press before it shows that the swallow is used up by one release.
    // If it stayed set, stock would lose the end of a later, ordinary press.
    host_note(k_parser, 6, 0);
    EXPECT_NE(joined().find("stock(6,0)"), std::string::npos) << joined();
}

TEST_F(NoteDispatch, NewFolderOnB3PostsThePreviewJobAndSwallowsTheRelease) {
    // Assigning the whole map drops any other answers. Both conditions are on here, Riruve Select
    // active and the new-folder screen shown.
    rec().answers = {{"context_riruve_select_active", 1}, {"newfolder_shown", 1}};
    host_note(k_parser, 14, 127);
    EXPECT_EQ(joined().find("stock"), std::string::npos) << joined();
    // An ASSERT, because the next lines index the first job and must not run on an empty queue.
    ASSERT_EQ(ui_queue().size(), 1u);
    EXPECT_EQ(ui_queue()[0].data[0], 0u);
    EXPECT_EQ(ui_queue()[0].data[1], 0u);
    rec().calls.clear();
    // The press only posts the work. zov_ss_preview_job appears once the queue is run, not during
    // host_note.
    EXPECT_EQ(run_ui(), 1);
    EXPECT_EQ(joined(), "zov_ss_preview_job()");
    rec().calls.clear();
    // The press was kept from stock, so its release must be kept from it as well.
    host_note(k_parser, 14, 0);
    EXPECT_EQ(joined().find("stock"), std::string::npos) << joined();

    // Under Note Repeat, or with SHIFT, B3 stays the host's.
    for (int with_shift : {0, 1}) {
        // Only the dispatcher state is reset and the calls cleared, so the two answers set at the
        // top still hold. B3 would be taken again if Note Repeat or SHIFT did not prevent it.
        dispatch_reset_for_test();
        rec().calls.clear();
        // The two passes try one obstacle each: pass 0 has Note Repeat on and no SHIFT, pass 1 has
        // SHIFT held and Note Repeat off. Either one alone must be enough to leave B3 to stock.
        rec().answers["context_note_repeat_active"] = !with_shift;
        if (with_shift) hold(49);
        host_note(k_parser, 14, 127);
        EXPECT_NE(joined().find("stock(14,127)"), std::string::npos) << joined();
        EXPECT_TRUE(ui_queue().empty());
    }
}

TEST_F(NoteDispatch, ReplayReachesStockUnofferedAndNeedsParserAndHandler) {
    zov_button_to_stock(k_parser, 13, 127);
    // The exact text shows that no handler was asked about a replayed button. A handler that saw
    // its own replay could take it again.
    EXPECT_EQ(joined(), "stock(13,127)");
    // The flag must be back at 0 when the call returns, ready for the next real button.
    EXPECT_EQ(zov_to_stock, 0);
    rec().calls.clear();
    zov_button_to_stock(0, 13, 127);
    // g_host outlives this test, so the address is saved and put back before the check. The single
    // empty result covers both calls: a null parser, and a missing stock handler.
    const uint64_t stock = g_host.stock_note;
    g_host.stock_note = 0;
    zov_button_to_stock(k_parser, 13, 127);
    g_host.stock_note = stock;
    EXPECT_EQ(joined(), "");
}

TEST_F(NoteDispatch, ParserIsRememberedAcrossBothDispatchers) {
    EXPECT_EQ(zov_parser(), 0u);
    // The tuner takes the note, which ends the walk at its first handler. The parser is remembered
    // all the same, so storing it does not depend on the note reaching stock.
    rec().answers["tuner_note"] = 1;
    host_note(0x1234, 12, 127);
    EXPECT_EQ(zov_parser(), 0x1234u);
    host_note(0, 12, 127); // a null parser never replaces the known one
    EXPECT_EQ(zov_parser(), 0x1234u);
    rec().answers["tuner_cc"] = 1;
    // The control-change entry updates the same remembered parser as the note entry, so the latest
    // caller of either one wins.
    zov_cc_hook(0x5678, 16, 1);
    EXPECT_EQ(zov_parser(), 0x5678u);
}

TEST_F(NoteDispatch, RecordFlagsJobIsPostedOncePerProcessOnceTheSetterIsFound) {
    g_host.record_flag_set = host().base + 0x13904f0;
    // Every note here ends at the first handler, so the job has to be posted independently of how
    // far the walk gets.
    rec().answers["tuner_note"] = 1;
    // context_setter_object still answers 0. This early note must not use up the single chance to
    // post, or the job would never run.
    host_note(k_parser, 12, 127); // setter not found yet
    EXPECT_TRUE(ui_queue().empty());
    rec().answers["context_setter_object"] = 0x9000;
    host_note(k_parser, 12, 127);
    // A press and its release after the setter is found still give one job, not one per note.
    host_note(k_parser, 12, 0);
    ASSERT_EQ(ui_queue().size(), 1u);
    rec().calls.clear();
    run_ui();
    EXPECT_EQ(joined(), "mute_flags_job()");
    // The queue is empty again after run_ui(), so this checks that the job is not posted anew once
    // it has run.
    host_note(k_parser, 12, 127);
    EXPECT_TRUE(ui_queue().empty());
}

TEST_F(NoteDispatch, DebugModeLogsTheNoteAndErase) {
    zov_debug = 1;
    rec().answers["dialog_note"] = 0;
    host_note(k_parser, 9, 127);
    // Switched off before the checks because the flag is global, and because the second half needs
    // it off to show that the ERASE release logs nothing.
    zov_debug = 0;
    EXPECT_EQ(log_text(), "note: 0x09 vel=127 shift=0\nmute: ERASE held\n");
    log_clear();
    host_note(k_parser, 9, 0);
    EXPECT_EQ(log_text(), "") << "nothing outside debug mode";
}

} // namespace
