/*
 * Drives the step screen's input calls (buttons, knobs, pads, erase, SEQ) against a laid-out test
 * world and checks three things: the call's result, the jobs that ran, and the shared state in
 * g_ss, g_pvg and g_tvg. A result of 1 means the control was consumed and 0 means it passes on to
 * stock; 2 and 3 are further answers of the hold buttons. An edit travels from control to job
 * queue to UI queue, so it shows in jobs_run() only after run_ui(). Time is g_now, which moves
 * only when a pass or a test adds to it.
 */
#include "core/lock.h"
#include "core/log.h"
#include "stepedit/stepscr_mod.h"
#include "testenv.h"
#include "world.h"

#include <gtest/gtest.h>

namespace {

// SetUp() does not put this back, so the clock runs on from test to test and only differences in
// time mean anything.
int64_t g_now = 100000;
int64_t now() { return g_now; }

// The step screen open and shown, with a fitting snapshot; the tests then press controls.
struct Input : ::testing::Test {
    test_root root;
    // The screen's state is global and outlives a test, so the world and the screen are both reset
    // here before init.
    void SetUp() override {
        g_w = world{};
        lay_world();
        stepscr_reset_for_test();
        stepscr_set_clock_for_test(now);
        stepscr_init(host().base);
    }
    void TearDown() override { stepscr_set_clock_for_test(nullptr); }
    // Time moves first, then the worker looks at it, then the UI queue runs what the worker
    // posted. So n passes are n * 30 ms, with no posted work left over from one pass to the next.
    void pass(int n = 1) {
        for (int i = 0; i < n; i++) {
            g_now += 30;
            stepscr_worker_pass();
            run_ui();
        }
    }
    // The zoom is stored only once the screen is open, and the last two passes let the worker
    // react to it. With the zoom on, the worker posts jobs of its own, so the calls and the log
    // are cleared last and a test counts only what it caused itself.
    void open(int track_view = 0, int zoom = 0) {
        stepscr_view(track_view);
        pass(3);
        g_ss.zoom.store(zoom);
        stepscr_snapshot();
        pass(2);
        clear_calls();
        log_clear();
    }
    // Presses and releases a button; the press's result.
    int tap(int note, int shift = 0) {
        // The shift state goes with both the press and the release. The release's result is
        // dropped; tests that care about it call stepscr_note() themselves.
        const int r = stepscr_note(note, 100, shift);
        stepscr_note(note, 0, shift);
        return r;
    }
    // The list grows until clear_calls(), so a second call also returns the jobs of the first.
    std::vector<stepscr_job> jobs() {
        run_ui();
        return jobs_run();
    }
    bool has(const std::string& s) { return log_text().find(s) != std::string::npos; }
};

TEST_F(Input, B1CopiesThenCancelsAndShiftB1CutsWithAClear) {
    open();
    EXPECT_EQ(tap(12), 1);
    EXPECT_EQ(g_ss.pv_copy.load(), 1);
    EXPECT_EQ(tap(12), 1);
    EXPECT_EQ(g_ss.pv_copy.load(), 0);
    EXPECT_EQ(tap(12, 1), 1);
    const auto j = jobs();
    ASSERT_EQ(j.size(), 3u);
    // Type and kind are packed into one number: 50 is type 5 kind 0, the plain copy. The second
    // tap only cancels and queues nothing, so the next two jobs both come from the cut: its copy
    // (52), then its clear (32). The copy has to run before the clear takes the notes away.
    EXPECT_EQ(j[0].type * 10 + j[0].kind, 50);
    EXPECT_EQ(j[1].type * 10 + j[1].kind, 52);
    EXPECT_EQ(j[2].type * 10 + j[2].kind, 32);
    EXPECT_EQ(j[2].pad_mask, 1); // the focused pad at the cursor
    // tap() has already sent the release for each of its presses, so this one has no owner.
    EXPECT_EQ(stepscr_note(12, 0, 0), 0); // a release nobody pressed goes on
}

TEST_F(Input, DuplicateWithARangeMovesTheRangeOntoTheCopy) {
    open();
    g_ss.cursor_step.store(2);
    EXPECT_EQ(tap(111), 1); // start a range at the cursor
    g_ss.cursor_step.store(3);
    // Extends the range from its start at step 2 to the cursor, now at step 3.
    stepscr_range_extend();
    EXPECT_EQ(tap(14), 1); // B3: duplicate
    const auto j = jobs();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].type, 5);
    EXPECT_EQ(j[0].kind, 1);
    // First and last step in one number: 2 * 100 + 3 = 203, both ends included.
    EXPECT_EQ(j[0].first_step * 100 + j[0].last_step, 203);
    EXPECT_EQ(j[1].type, 6);
    // The copy lands right after the range, at 3 + 1 = 4. The range is two steps long, so it then
    // covers 4 to 5, the 405 below.
    EXPECT_EQ(j[1].step, 4);
    EXPECT_EQ(g_ss.range_state.load(), 2);
    EXPECT_EQ(g_ss.range_first.load() * 100 + g_ss.range_last.load(), 405);
}

TEST_F(Input, Shift111SelectsAllPadsThenClears) {
    open();
    EXPECT_EQ(tap(111, 1), 1);
    // One bit for each of the 16 pads.
    EXPECT_EQ(g_ss.range_mask.load(), 0xffff);
    EXPECT_EQ(g_ss.range_first.load(), 0);
    // range_last is inclusive, hence the step count less one.
    EXPECT_EQ(g_ss.range_last.load(), g_ss.pv_steps.load() - 1);
    EXPECT_EQ(tap(111, 1), 1);
    EXPECT_EQ(g_ss.range_state.load(), 0);
}

TEST_F(Input, TrackViewShift111SelectsEveryTrackThenClears) {
    g_w.drum_count = 3;
    open(1);
    EXPECT_EQ(tap(111, 1), 1);
    // Three tracks set bits 0 to 2, which is 7.
    EXPECT_EQ(g_ss.tv_sel_mask.load(), 7);
    EXPECT_EQ(g_ss.tv_sel_state.load(), 2);
    EXPECT_EQ(tap(111, 1), 1);
    EXPECT_EQ(g_ss.tv_sel_state.load(), 0);
}

TEST_F(Input, SeqTapReachesStockAndSeqWithWheelStepsTheSequence) {
    open();
    // The press is consumed before it is known whether it will be a tap or a hold; only the
    // release tells them apart, by its 2 or 1.
    EXPECT_EQ(stepscr_seq_note(7, 100, 0), 1);
    EXPECT_EQ(stepscr_seq_note(7, 0, 0), 2); // a plain tap
    EXPECT_EQ(stepscr_seq_note(7, 100, 0), 1);
    // Three wheel clicks under one hold end in a single type 9 job with pad 3, not in three jobs.
    // The wheel also uses up the hold, so the release gives 1 instead of the tap's 2.
    for (int i = 0; i < 3; i++) EXPECT_EQ(stepscr_cc(100, 1, 0), 1);
    EXPECT_EQ(stepscr_seq_note(7, 0, 0), 1);
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type, 9);
    EXPECT_EQ(j[0].pad, 3);
    EXPECT_EQ(j[0].value, 1);
    // SEQ + pad picks a sequence, and the release is then swallowed.
    EXPECT_EQ(stepscr_seq_note(7, 100, 0), 1);
    EXPECT_EQ(stepscr_pad(4, 90), 1);
    EXPECT_EQ(stepscr_pad(4, 0), 1);
    EXPECT_EQ(stepscr_seq_note(7, 0, 0), 1);
    // Another button while SEQ is held gives stock SEQ held with it.
    EXPECT_EQ(stepscr_seq_note(7, 100, 0), 1);
    EXPECT_EQ(stepscr_seq_note(12, 100, 0), 3);
}

TEST_F(Input, RiruveTapsAreStocksAndLongHoldsAreOurs) {
    open(0, 1);
    EXPECT_EQ(stepscr_riruve_note(6, 100, 0), 1);
    // 200 ms still counts as a tap and the 400 ms below as a long hold, so the limit lies between
    // the two.
    g_now += 200;
    EXPECT_EQ(stepscr_riruve_note(6, 0, 0), 2);
    EXPECT_EQ(stepscr_riruve_note(6, 100, 0), 1);
    g_now += 400;
    EXPECT_EQ(stepscr_riruve_note(6, 0, 0), 1);
    // The long hold belongs to the zoomed Pad View. With the zoom off, or in Track View, the press
    // already returns 0.
    g_ss.zoom.store(0);
    EXPECT_EQ(stepscr_riruve_note(6, 100, 0), 0);
    g_ss.zoom.store(1);
    stepscr_view(1);
    EXPECT_EQ(stepscr_riruve_note(6, 100, 0), 0);
}

TEST_F(Input, StepPadsPushPressAndReleaseAndEraseClearsHeldSteps) {
    open(0, 1);
    EXPECT_EQ(stepscr_pad(5, 127), 1);
    EXPECT_EQ(stepscr_pad(5, -1), 1); // held as a step
    EXPECT_EQ(stepscr_pad(5, 0), 1);
    auto j = jobs();
    ASSERT_EQ(j.size(), 0u); // types 0 and 1 run in the runner itself
    clear_calls();
    EXPECT_EQ(stepscr_pad(6, 127), 1);
    // Erase pressed while pad 6 is down clears the held step, not the step at the cursor.
    stepscr_erase(1);
    EXPECT_EQ(stepscr_pad(6, 0), 1);
    stepscr_erase(0); // used together with the pad: no second clear
    j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type, 3);
    // The mask has one bit per step, so step 6 alone is 1 << 6 = 64.
    EXPECT_EQ(j[0].mask, 1 << 6);
    EXPECT_EQ(g_ss.held_steps.load(), 0);
}

TEST_F(Input, EraseAloneClearsTheFocusedPadAtTheCursorAndNotWithShift) {
    open();
    g_ss.cursor_step.store(7);
    stepscr_erase(1);
    stepscr_erase(0);
    auto j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type, 3);
    // First and last step are both 7: 7 * 100 + 7 = 707, a range of one step.
    EXPECT_EQ(j[0].first_step * 100 + j[0].last_step, 707);
    EXPECT_EQ(j[0].pad_mask, 1);
    EXPECT_EQ(j[0].step_ticks, 240);
    clear_calls();
    // stepscr_erase() takes no shift argument, so shift has to be set beforehand through its own
    // call.
    stepscr_shift(1);
    stepscr_erase(1);
    stepscr_erase(0);
    EXPECT_EQ(jobs().size(), 0u);
}

TEST_F(Input, EraseAndPadQuestionTimesOutAfterTwoSeconds) {
    open();
    stepscr_erase(1);
    EXPECT_EQ(stepscr_pad(3, 100), 0); // stock opens its question
    EXPECT_EQ(g_ss.erase_q_state.load(), 1);
    stepscr_erase_q_built(0, 0);
    EXPECT_EQ(g_ss.erase_q_state.load(), 2);
    // Moving the clock alone changes nothing; the worker pass that follows sees that more than 2 s
    // have gone by and drops the question.
    g_now += 2100;
    pass(1);
    EXPECT_EQ(g_ss.erase_q_state.load(), 0);
    EXPECT_EQ(stepscr_erase_q_note(13, 100), 0);
    // Seen in time: the "Page" label shows and B2 erases the pad on the page.
    stepscr_pad(3, 100);
    stepscr_erase_q_built(0, 0);
    g_w.question = 1;
    clear_calls();
    pass(1);
    EXPECT_NE(joined().find("overlay 24 pix 1"), std::string::npos);
    EXPECT_EQ(stepscr_erase_q_note(13, 100), 1);
    // The release is consumed too but queues nothing more: one job for the whole tap.
    EXPECT_EQ(stepscr_erase_q_note(13, 0), 1);
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type, 8);
    EXPECT_EQ(j[0].pad, 3);
}

TEST_F(Input, TrackViewPadAtTheLastColumnRecordsAndWrapsTheCursor) {
    // The note-entry test needs the recorder objects; lay them.
    static uint8_t writer[128], seq[2000], obj[400], a[2600], b[512];
    static uint64_t vt[8];
    auto put = [](uint8_t* p, size_t off, uint64_t v) { memcpy(p + off, &v, 8); };
    // Lays the chain of pointers: controller + 576 to writer, + 80 to seq, + 1896 to obj, and from
    // there + 392 to a and + 328 to b. The buffers are static because their addresses stay in the
    // controller's memory after this function returns.
    put(writer, 80, (uint64_t)seq);
    put(seq, 1896, (uint64_t)obj);
    put(obj, 392, (uint64_t)a);
    put(obj, 328, (uint64_t)b);
    uint32_t one = 1;
    memcpy(a + 2536, &one, 4);
    // Slot 3 of b's function table has to hold the note entry function at the host's base address.
    vt[3] = host().base + stepscr_off::note_entry_vfn;
    put(b, 0, (uint64_t)vt);
    g_w.length = 3840;
    sync_model();
    put(reinterpret_cast<uint8_t*>(controller_addr()), 576, (uint64_t)writer);
    open(1);
    // The last column: 3840 - 240 = 3600. One step further is 3840, the sequence's length, so the
    // cursor wraps to 0, while the job keeps the 3600 it was recorded at.
    g_ss.tv_cursor.store(3840 - 240);
    EXPECT_EQ(stepscr_pad(2, 100), 1);
    EXPECT_EQ(stepscr_pad(2, 0), 1);
    auto j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type, 18);
    EXPECT_EQ(j[0].start, 3840 - 240);
    EXPECT_EQ(g_ss.tv_cursor.load(), 0);
    // A set busy bit lets the pad play as in stock.
    b[496] = 1;
    EXPECT_EQ(stepscr_pad(2, 100), 0);
}

// ---- knobs ----

TEST_F(Input, SnappedLengthsAndNudgesFollowTheQuantizeRule) {
    // Without the host's quantize flag: whole units.
    EXPECT_EQ(stepscr_snap_length(250, 1, 240, 1), 240);
    EXPECT_EQ(stepscr_snap_length(250, 0, 240, 1), 0);
    EXPECT_EQ(stepscr_snap_length(250, -1, 240, 1), -240);
}

TEST_F(Input, K3SetsVelocityAndAnIdleGestureCommitsAfter500ms) {
    g_w.notes[0] = {{0, 36, 0.5f, 120}};
    sync_model();
    open();
    EXPECT_EQ(stepscr_cc(18, 127, 0), 1);
    pass(10); // 300 ms: not yet
    run_ui();
    EXPECT_EQ(jobs_run().size(), 0u);
    // 10 + 8 passes make 540 ms since the knob moved, just over the 500 ms limit.
    pass(8);
    auto j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].type, 2);
    // The new velocity travels as 1000 plus the knob's value: 1000 + 127 here, 1000 + 64 further
    // down.
    EXPECT_EQ(j[0].vel_change, 1127);
    EXPECT_EQ(j[0].start, 0); // only K3 moved: no nudge
    EXPECT_EQ(j[0].value, 0);
    clear_calls();
    EXPECT_EQ(stepscr_cc(18, 64, 0), 1);
    // The gesture's commit must come ahead of anything B1 queues itself, so it is looked for at
    // j[0] and the job count is only a minimum. Its value of 1 marks it as final; the idle commit
    // carried 0.
    tap(12); // B1 ends the gesture with a final commit
    j = jobs();
    ASSERT_GE(j.size(), 1u);
    EXPECT_EQ(j[0].type, 2);
    EXPECT_EQ(j[0].value, 1);
    EXPECT_EQ(j[0].vel_change, 1064);
}

TEST_F(Input, Shift54DropsAnUncommittedNudge) {
    g_w.notes[0] = {{0, 36, 0.5f, 120}};
    sync_model();
    open();
    EXPECT_EQ(stepscr_cc(17, 100, 1), 1); // fine length
    EXPECT_NE(g_pvg.length, 0);
    EXPECT_EQ(stepscr_note(54, 100, 1), 0); // passes on
    // The nudge is dropped, not committed: no job runs, although the gesture had already changed
    // the length.
    EXPECT_EQ(jobs().size(), 0u);
    EXPECT_EQ(g_pvg.state, 0);
    EXPECT_EQ(g_pvg.active, 0);
}

TEST_F(Input, TheFaderFollowsTrackVolumeOrIsSwallowedOrNudges) {
    open();
    // When the fader follows the track volume it passes on to stock. Otherwise it is consumed, and
    // it starts a gesture only when fader_on is set.
    g_w.fader_follow = 1;
    EXPECT_EQ(stepscr_cc(20, 64, 0), 0);
    g_w.fader_follow = 0;
    g_w.fader_on = 0;
    EXPECT_EQ(stepscr_cc(20, 64, 0), 1);
    EXPECT_EQ(g_pvg.state, 0);
    g_w.fader_on = 1;
    EXPECT_EQ(stepscr_cc(20, 127, 0), 1);
    EXPECT_EQ(g_pvg.state, 2);
    EXPECT_EQ(g_pvg.nudge_fine, 240); // a full fine nudge of one unit
    EXPECT_EQ(stepscr_cc(30, 1, 0), 0);
}

// ---- drawing ----

TEST_F(Input, HeaderGridTexts) {
    struct {
        int overview;
        const char* text;
    } cases[] = {{0, "Grid 1/16"}, {1, "Grid 1/8"}, {2, "Grid 1/4"}, {3, "Grid 1/2"}};
    g_w.length = 3840 * 32;
    sync_model();
    open();
    for (const auto& c : cases) {
        g_ss.overview_index.store(c.overview);
        ss_dirty(); // a repaint even when the width stays
        stepscr_snapshot();
        clear_calls();
        pass(2);
        bool seen = false;
        // The " @" ends the match at the end of the label, so a longer text with the same
        // beginning does not count.
        for (const auto& t : texts()) seen |= t.rfind(std::string(c.text) + " @", 0) == 0;
        EXPECT_TRUE(seen) << c.text;
    }
}

TEST_F(Input, LedJobColoursThePlayheadHeldStepsAndNotes) {
    g_w.notes[0] = {{240 * 2, 36, 0.5f, 60}, {240 * 4, 36, 0.5f, 60}};
    // 14 steps long, so pads 14 and 15 lie past the end.
    g_w.length = 240 * 14;
    sync_model();
    open(0, 1);
    g_w.playing = 1;
    // Three ticks into step 4: 963 / 240 rounds down to 4, a step that holds a note.
    g_w.playhead = 240 * 4 + 3;
    stepscr_pad(9, 100);
    pass(6);
    EXPECT_EQ(g_led_colours[4], 0xFFFFFFu); // playhead on a note
    EXPECT_EQ(g_led_colours[2], 0xFFB060u);
    EXPECT_EQ(g_led_colours[9], 0x99C8FFu);
    EXPECT_EQ(g_led_colours[14], 0x300000u); // past the end
    EXPECT_EQ(g_led_colours[0], 0u);
    // Step 5 has no note, so the playhead shows grey there instead of white.
    g_w.playhead = 240 * 5;
    pass(2);
    EXPECT_EQ(g_led_colours[5], 0x555555u);
    g_ss.riruve_held.store(1);
    pass(2);
    EXPECT_EQ(g_led_colours[0], 0xFE7600u);
    EXPECT_EQ(g_led_colours[1], 0x061E28u);
}

} // namespace

namespace {

TEST_F(Input, K1NudgesToTheNextGridLineWithQuantizeAndByOneUnitWithout) {
    static uint8_t grid[2400], qobj[128];
    const float div = 16;
    // The grid object holds 16 lines per bar, 3840 / 16 = 240 ticks apart. It points at qobj,
    // whose byte 120 is the quantize flag, and the controller points at the grid from + 600.
    memcpy(grid + 260, &div, 4);
    const uint64_t q = (uint64_t)qobj;
    memcpy(grid + 2376, &q, 8);
    g_w.notes[0] = {{10, 36, 0.5f, 120}};
    sync_model();
    const uint64_t gp = (uint64_t)grid;
    memcpy(reinterpret_cast<uint8_t*>(controller_addr()) + 600, &gp, 8);
    for (int quantize : {1, 0}) {
        qobj[120] = (uint8_t)quantize;
        // Starts each round without the gesture of the one before, whose nudge would otherwise add
        // to this one.
        stepscr_reset_for_test();
        stepscr_init(host().base);
        open();
        EXPECT_EQ(stepscr_cc(16, 8, 0), 1); // one position of [0, 15]
        // The note lies at tick 10. With quantize it moves to the line at 240, which is 230 away;
        // without, it moves a whole unit of 240.
        EXPECT_EQ(g_pvg.nudge, quantize ? 230 : 240) << quantize;
        // Likewise for length: 250 shrinks to the line at 240, a change of -10, or loses a whole
        // unit.
        EXPECT_EQ(stepscr_snap_length(250, -1, 240, 1), quantize ? -10 : -240) << quantize;
    }
}

} // namespace

// ---- controls whose jobs have no body, and a full queue ----

namespace {

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// Queues n jobs of a type with a body (sequence select) to leave 32 - n slots free.
void fill_queue(int n) {
    for (int i = 0; i < n; i++) {
        stepscr_job j{};
        j.type = 9;
        // A failed ASSERT here leaves only this helper; the calling test goes on. The jobs keep
        // their slots until the UI queue next runs.
        ASSERT_EQ(stepscr_job_push(&j), 1);
    }
}

} // namespace

TEST_F(Input, ControlsOfJobsWithoutABodyAreConsumedAndChangeNothing) {
    struct {
        const char* what;
        int track_view, type;
        int (*act)();
    } cases[] = {
        {"TV B1 copy", 1, 12, [] { return stepscr_note(12, 100, 0); }},
        {"TV B3 duplicate", 1, 12, [] { return stepscr_note(14, 100, 0); }},
        {"TV SHIFT+B1 delete", 1, 16, [] { return stepscr_note(12, 100, 1); }},
        {"TV SHIFT+B2 automate", 1, 15, [] { return stepscr_note(13, 100, 1); }},
        {"TV K1 nudge", 1, 11, [] { return stepscr_cc(16, 90, 0); }},
        {"TV K2 length", 1, 17, [] { return stepscr_cc(17, 90, 0); }},
        {"TV erase", 1, 10,
         [] {
             stepscr_erase(1);
             stepscr_erase(0);
             return 1;
         }},
        {"PV K1 nudge", 0, 2, [] { return stepscr_cc(16, 90, 0); }},
        {"PV K3 velocity", 0, 2, [] { return stepscr_cc(18, 90, 0); }},
    };
    g_w.notes[0] = {{0, 36, 0.5f, 120}};
    sync_model();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stepscr_reset_for_test();
        stepscr_init(host().base);
        // One bit per job type; only the type this case would queue is without a body.
        g_w.no_body = 1ull << c.type;
        open(c.track_view);
        const int dirty_marks = g_ss.tv_copy.load() * 10 + g_ss.tv_sel_state.load();
        EXPECT_EQ(c.act(), 1);
        // Releases whichever button the case pressed, so that the second act() is a new press. For
        // knobs and erase these calls have no press to end.
        stepscr_note(12, 0, 0);
        stepscr_note(13, 0, 0);
        stepscr_note(14, 0, 0);
        EXPECT_EQ(c.act(), 1);
        // 900 ms, well past the 500 ms after which an idle gesture commits.
        pass(30); // an idle gesture would commit by now
        EXPECT_EQ(jobs().size(), 0u);
        EXPECT_EQ(g_ss.tv_copy.load() * 10 + g_ss.tv_sel_state.load(), dirty_marks);
        EXPECT_EQ(g_tvg.active, 0);
        EXPECT_EQ(g_pvg.state, 0);
        EXPECT_EQ(g_ss.pv_active.load(), 0);
        const std::string line = "stepscr: job " + std::to_string(c.type) + ": not in this build\n";
        // Both acts ask for the same type but log one line. The reset at the top of the loop
        // starts this count again, as type 12 comes up in two cases and each expects its own line.
        EXPECT_EQ(count_of(log_text(), line), 1u); // once per type
    }
    g_w.no_body = 0;
}

TEST_F(Input, PairedJobsQueueBothOrNeitherAndTheCopyMarkFollows) {
    // A cut is a copy and a clear, a duplicate a copy and a paste. If only the first job of a pair
    // got the last slot, the steps would be copied but never cleared or pasted, so with one slot
    // free neither job is queued and no copy mark is set.
    struct {
        const char* what;
        int track_view, note, shift, free_slots;
        size_t jobs;
        int copy_after;
    } cases[] = {
        {"SHIFT+B1 cut, one slot", 0, 12, 1, 1, 0, 0},
        {"SHIFT+B1 cut, two slots", 0, 12, 1, 2, 2, 1},
        {"B3 duplicate, one slot", 0, 14, 0, 1, 0, 0},
        {"B3 duplicate, two slots", 0, 14, 0, 2, 2, 1},
        {"TV B3 duplicate, one slot", 1, 14, 0, 1, 0, 0},
        {"TV B3 duplicate, two slots", 1, 14, 0, 2, 2, 1},
        {"B1 copy, one slot", 0, 12, 0, 1, 1, 1},
        {"B1 copy, no slot", 0, 12, 0, 0, 0, 0},
        {"TV B1 copy, no slot", 1, 12, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stepscr_reset_for_test();
        stepscr_init(host().base);
        open(c.track_view);
        // Filled after open(), whose passes run the UI queue and would empty it again.
        fill_queue(32 - c.free_slots);
        const int64_t sel_start = g_ss.tv_sel_start.load();
        EXPECT_EQ(tap(c.note, c.shift), 1);
        auto run = jobs();
        // With two slots free a pair fills the queue, 30 + 2 = 32; with one free it stays at 31 +
        // 0.
        ASSERT_EQ(run.size(), 32 - c.free_slots + c.jobs);
        for (int i = 0; i < 32 - c.free_slots; i++) EXPECT_EQ(run[i].type, 9);
        EXPECT_EQ(c.track_view ? g_ss.tv_copy.load() : g_ss.pv_copy.load(), c.copy_after);
        if (!c.jobs) {
            EXPECT_EQ(g_ss.tv_sel_start.load(), sel_start); // the selection did not move on
            EXPECT_EQ(c.track_view ? g_ss.tv_sel_state.load() : g_ss.range_state.load(), 0);
            EXPECT_TRUE(has("stepscr: job queue full -- dropped\n"));
        }
    }
}

TEST_F(Input, ATrackViewCommitDroppedByAFullQueueIsSentAgain) {
    open(1);
    {
        // The gesture is shared state, so the lock is held while it is written and around each
        // commit. Every guard ends before jobs() runs the UI queue.
        zov_guard l(g_gesture_lock);
        g_tvg = tv_gesture{};
        g_tvg.active = 1;
        g_tvg.serial = 4;
        g_tvg.mask = 1;
        g_tvg.end = 960;
        g_tvg.nudge = 240;
        g_tvg.length = 60;
    }
    fill_queue(32);
    {
        zov_guard l(g_gesture_lock);
        stepscr_tv_commit(0);
    }
    EXPECT_EQ(jobs().size(), 32u); // both dropped
    clear_calls();
    {
        zov_guard l(g_gesture_lock);
        stepscr_tv_commit(0);
    }
    const auto j = jobs();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].type, 11);
    // The whole 240 again, and the whole 60 below: a commit that found no room must not count as
    // already applied, or this second one would have nothing left to send.
    EXPECT_EQ(j[0].amount, 240);
    EXPECT_EQ(j[1].type, 17);
    EXPECT_EQ(j[1].amount, 60);
}

TEST_F(Input, WithShiftTrackViewSoftKeysReadDeleteAndDuplExplEvenWithACopy) {
    open(1);
    // A copy is pending as well, so the test shows that shift wins over the Cancel and Paste
    // labels.
    g_ss.tv_copy.store(1);
    g_ss.shift.store(1);
    ss_dirty();
    stepscr_snapshot();
    clear_calls();
    pass(2);
    auto seen = [](const std::string& prefix) {
        for (const auto& t : texts())
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(seen("Delete @"));
    bool red = false;
    // Name and colour must be found in the same drawn text; red on another label would not do.
    for (const auto& t : texts()) red |= t.rfind("Delete @", 0) == 0 && t.find("#d31145") != std::string::npos;
    EXPECT_TRUE(red);
    EXPECT_TRUE(seen("Dupl/Expl @"));
    EXPECT_FALSE(seen("Cancel @"));
    EXPECT_FALSE(seen("Paste @"));
}

TEST_F(Input, ARecordNoteThatFindsTheQueueFullLeavesTheCursor) {
    // The note-entry test needs the recorder objects, as for the last-column test.
    static uint8_t writer[128], seq[2000], obj[400], a[2600], b[512];
    static uint64_t vt[8];
    auto put = [](uint8_t* p, size_t off, uint64_t v) { memcpy(p + off, &v, 8); };
    put(writer, 80, (uint64_t)seq);
    put(seq, 1896, (uint64_t)obj);
    put(obj, 392, (uint64_t)a);
    put(obj, 328, (uint64_t)b);
    uint32_t one = 1;
    memcpy(a + 2536, &one, 4);
    vt[3] = host().base + stepscr_off::note_entry_vfn;
    put(b, 0, (uint64_t)vt);
    // The busy bit must be clear, or the pad would play as in stock and record nothing.
    b[496] = 0;
    sync_model();
    put(reinterpret_cast<uint8_t*>(controller_addr()), 576, (uint64_t)writer);
    open(1);
    g_ss.tv_cursor.store(480);
    fill_queue(32);
    EXPECT_EQ(stepscr_pad(2, 100), 1);
    EXPECT_EQ(stepscr_pad(2, 0), 1); // its release is ours too
    EXPECT_EQ(g_ss.tv_cursor.load(), 480);
    auto j = jobs();
    // Only the 32 filler jobs ran. Running them also frees the queue for the press below.
    EXPECT_EQ(j.size(), 32u);
    clear_calls();
    EXPECT_EQ(stepscr_pad(2, 100), 1); // room again: recorded, the cursor moves on
    // One step on from where the cursor had stayed: 480 + 240 = 720.
    EXPECT_EQ(g_ss.tv_cursor.load(), 720);
}
