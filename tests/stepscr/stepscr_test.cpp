#include "core/lock.h"
#include "core/log.h"
#include "stepedit/stepscr_mod.h"
#include "testenv.h"
#include "world.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

int64_t g_now = 100000;
int64_t now() { return g_now; }

struct StepScreen : ::testing::Test {
    test_root root;
    void SetUp() override {
        g_w = world{};
        lay_world();
        stepscr_reset_for_test();
        stepscr_set_clock_for_test(now);
        g_now = 100000;
        stepscr_init(host().base);
        log_clear();
        clear_calls();
    }
    void TearDown() override { stepscr_set_clock_for_test(nullptr); }
    bool has(const std::string& s) { return log_text().find(s) != std::string::npos; }
    size_t count_in_log(const std::string& s) {
        const std::string t = log_text();
        size_t n = 0;
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) n++;
        return n;
    }
    // One worker pass, 30 ms later, then whatever it posted runs on the UI thread.
    void pass(int n = 1) {
        for (int i = 0; i < n; i++) {
            g_now += 30;
            stepscr_worker_pass();
            run_ui();
        }
    }
    void open(int track_view = 0, int zoom = 0) {
        stepscr_view(track_view);
        pass(3);
        g_ss.zoom.store(zoom);
        pass(2);
        clear_calls();
        log_clear();
    }
    std::vector<stepscr_job> run_jobs() {
        run_ui();
        return jobs_run();
    }
    static stepscr_job job(int type, int pad = 0) {
        stepscr_job j{};
        j.type = type;
        j.pad = pad;
        return j;
    }
};

// ---- queue and runner ----

TEST_F(StepScreen, TheQueueHolds32JobsAndDropsOnlyThe33rd) {
    for (int i = 0; i < 33; i++) {
        stepscr_job j = job(3, i);
        EXPECT_EQ(stepscr_job_push(&j), i < 32 ? 1 : 0);
    }
    EXPECT_EQ(ui_pending(), 32u); // one runner post per queued job
    EXPECT_TRUE(has("stepscr: job queue full -- dropped\n"));
    const auto done = run_jobs();
    ASSERT_EQ(done.size(), 32u);
    for (int i = 0; i < 32; i++) EXPECT_EQ(done[i].pad, i); // in the order pushed
    stepscr_job_run(); // an extra run on an empty queue does nothing
    EXPECT_EQ(jobs_run().size(), 32u);
}

TEST_F(StepScreen, JobTypesReachTheirBodiesAndUnknownTypesCommit) {
    const int types[] = {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 2, 42};
    for (int t : types) {
        stepscr_job j = job(t);
        stepscr_job_push(&j);
    }
    const auto done = run_jobs();
    ASSERT_EQ(done.size(), sizeof types / sizeof types[0]);
    for (size_t i = 0; i < done.size(); i++) EXPECT_EQ(done[i].type, types[i]);
    g_ss.tv_row.store(2);
    g_ss.tv_pick_pending.store(1);
    stepscr_job j = job(14);
    stepscr_job_push(&j);
    run_ui();
    EXPECT_EQ(joined(), "set_current 2");
    EXPECT_EQ(g_ss.tv_pick_pending.load(), 0);
}

TEST_F(StepScreen, StepPressAddsANoteWhereNoneLies) {
    stepscr_job j = job(0, 3);
    j.step = 3;
    j.row = 3;
    j.velocity = 0.5f;
    stepscr_job_push(&j);
    run_ui();
    EXPECT_EQ(joined(), "cursor 720 add pad 3 vel 0.50");
    EXPECT_TRUE(has("stepscr: step 3 pad 4 note 39: added (vel 0.50)\n"));
    // Its release clears nothing: the press found no note there.
    j.type = 1;
    clear_calls();
    stepscr_job_push(&j);
    run_ui();
    EXPECT_EQ(joined(), "");
}

TEST_F(StepScreen, StepPressOnANoteMarksItAndAPlainReleaseClearsIt) {
    g_w.notes[0] = {{240 * 2 + 10, 36, 0.8f, 120}};
    sync_model();
    for (int moved : {0, 1}) {
        clear_calls();
        stepscr_job p = job(0, 0);
        p.step = 2;
        stepscr_job_push(&p);
        stepscr_job r = job(1, 0);
        r.step = 2;
        r.moved = moved;
        stepscr_job_push(&r);
        run_ui();
        // No add; the release after a gesture keeps the note.
        EXPECT_EQ(joined(), moved ? "" : "clear step 2 pad 0 note 36") << moved;
    }
    EXPECT_TRUE(has("stepscr: step 2 pad 1 note 36: cleared\n"));
}

TEST_F(StepScreen, StepPressRefusals) {
    struct {
        int64_t step_ticks;
        int lands, gather, active;
        const char* line;
    } cases[] = {
        {3840, 1, 1, 1, "stepscr: zoom Bar: overview, no add\n"},
        {240, 0, 1, 1, "stepscr: press step 1: stock is at step 2 -- no edit\n"},
        {240, 1, 0, 1, "stepscr: press: Step Edit not ready\n"},
        {240, 1, 1, 0, "stepscr: press: Step Edit not ready\n"},
    };
    for (const auto& c : cases) {
        g_w.step_ticks = c.step_ticks;
        g_w.cursor_lands = c.lands;
        g_w.gather_ok = c.gather;
        g_w.step_active = c.active;
        sync_model();
        log_clear();
        clear_calls();
        stepscr_job j = job(0, 1);
        j.step = 1;
        j.row = 1;
        stepscr_job_push(&j);
        run_ui();
        EXPECT_TRUE(has(c.line)) << c.line;
        EXPECT_EQ(joined().find("add"), std::string::npos) << c.line;
    }
}

// ---- Time Correct aside and save ----

TEST_F(StepScreen, TimeCorrectAsideAndProjectChange) {
    EXPECT_EQ(stepscr_tc_set_user(5), 0); // nothing kept aside yet
    g_tca.user_saved.store(3);
    g_tca.ours_a.store(7);
    EXPECT_EQ(stepscr_tc_set_user(11), 0);
    EXPECT_EQ(stepscr_tc_set_user(-1), 0);
    EXPECT_EQ(stepscr_tc_set_user(5), 1);
    EXPECT_TRUE(has("stepscr: Time Correct 16 per bar aside (the zoom stays)\n"));
    EXPECT_EQ(stepscr_tc_user(), 5);
    EXPECT_EQ(stepscr_tc_ours(7), 1);
    EXPECT_EQ(stepscr_tc_ours(-1), 0);
    stepscr_project_change(0, 0);
    EXPECT_EQ(stepscr_tc_user(), -1);
    EXPECT_EQ(stepscr_tc_ours(7), 0);
}

TEST_F(StepScreen, SaveWritesTheUsersGridOnlyWhileTheHostHoldsTheZoomGrid) {
    g_tca.save_holder.store(tc_holder_addr());
    EXPECT_EQ(stepscr_save_begin(), -1); // nothing aside
    g_tca.user_saved.store(3);
    g_tca.zoom_value.store(7);
    set_tc_now(5); // changed by hand since the zoom wrote it
    EXPECT_EQ(stepscr_save_begin(), -1);
    EXPECT_EQ(joined(), "");
    set_tc_now(7);
    EXPECT_EQ(stepscr_save_begin(), 7);
    EXPECT_TRUE(has("stepscr: save: Time Correct 8 per bar in the project\n"));
    stepscr_save_end(7);
    stepscr_save_end(-1);
    EXPECT_EQ(joined(), "set_tc 3 set_tc 7");
    g_tca.user_saved.store(7); // same as the zoom: nothing to do
    EXPECT_EQ(stepscr_save_begin(), -1);
}

// ---- worker: open, close, band ----

TEST_F(StepScreen, InitRegistersTheLiveTestAndTheLiveTestFollowsTheScreens) {
    stepscr_init(host().base);
    EXPECT_EQ(joined(), "live 23");
    EXPECT_EQ(stepscr_live(), 1);
    g_w.knob_fx = 1; // Knob FX over Step Edit still lets the row draw (with the band)
    EXPECT_EQ(stepscr_live(), 1);
    g_w.other_vt = 0x6e1faa0;
    EXPECT_EQ(stepscr_live(), 0);
    g_w.other_vt = 0;
    g_w.step_active = 0;
    EXPECT_EQ(stepscr_live(), 0);
}

TEST_F(StepScreen, KeepOpenScreensKeepTheStateAndOthersCloseAfter300ms) {
    g_ss.debug.store(1);
    open();
    g_ss.page.store(2);
    g_w.step_active = 0;
    g_w.other_vt = 0x6e1cfb8; // Riruve Select
    pass(20);
    g_w.step_active = 1;
    g_w.other_vt = 0;
    pass(1);
    EXPECT_EQ(g_ss.open.load(), 1);
    EXPECT_FALSE(has("stepscr: opens fresh\n"));
    g_w.step_active = 0;
    g_w.other_vt = 0x6e1c3d0; // a stock screen that does not keep it open
    pass(9);
    EXPECT_EQ(g_ss.open.load(), 1); // nine passes are not enough
    pass(1);
    EXPECT_EQ(g_ss.open.load(), 0);
    EXPECT_TRUE(has("stepscr: closed, screen vt 0x6e1c3d0\n"));
    g_w.step_active = 1;
    g_w.other_vt = 0;
    pass(1);
    EXPECT_TRUE(has("stepscr: opens fresh\n"));
}

TEST_F(StepScreen, AProjectLoadWhileHiddenMakesTheNextOpenFresh) {
    g_ss.debug.store(1);
    open();
    g_w.other_vt = 0x6e1faa0; // the save screen keeps it open
    g_w.step_active = 0;
    pass(2);
    stepscr_project_change(0, 0);
    pass(1);
    g_w.other_vt = 0;
    g_w.step_active = 1;
    log_clear();
    pass(1);
    EXPECT_TRUE(has("stepscr: opens fresh\n"));
}

TEST_F(StepScreen, BandAndInputFollowNoteRepeatAndKnobFx) {
    open();
    int f, l, t;
    g_w.note_repeat = 1;
    pass(2);
    stepscr_band(&f, &l, &t);
    EXPECT_EQ(f * 10000 + l * 10 + t, 13 * 10000 + 48 * 10 + 0);
    EXPECT_EQ(g_ss.shown.load(), 0);
    EXPECT_EQ(g_ss.nr_over.load(), 1);
    EXPECT_EQ(stepscr_note(12, 100, 0), 0); // buttons are stock's
    EXPECT_EQ(stepscr_cc(100, 1, 0), 1);    // the wheel is still ours
    g_w.note_repeat = 0;
    g_w.knob_fx = 1;
    pass(2);
    stepscr_band(&f, &l, &t);
    EXPECT_EQ(f * 10000 + l * 10 + t, 202 * 10000 + 240 * 10 + 35);
    EXPECT_EQ(stepscr_cc(100, 1, 0), 0);
    EXPECT_TRUE(has("stepscr: shown band 202..240 top 35\n"));
}

TEST_F(StepScreen, AChangedTrackCountDropsSelectionAndCopy) {
    g_w.drum_count = 3;
    open(1);
    g_ss.tv_copy.store(1);
    g_ss.tv_sel_state.store(2);
    g_w.drum_count = 4;
    pass(6); // a snapshot at least every fifth pass
    EXPECT_TRUE(has("stepscr: tracks 3 -> 4: selection + copy dropped\n"));
    EXPECT_EQ(g_ss.tv_copy.load(), 0);
    EXPECT_EQ(g_ss.tv_sel_state.load(), 0);
}

TEST_F(StepScreen, ASequenceChangeRestoresTheLoopAndResetsThePage) {
    g_w.length = 3840 * 16;
    sync_model();
    open();
    g_ss.page.store(3);
    g_ss.cursor_step.store(50);
    g_ss.dirty.fetch_add(1);
    pass(2);
    EXPECT_EQ(g_ss.page.load(), 3);
    // another sequence becomes current
    uint32_t idx = 2;
    memcpy(fake_sequence_bytes() + 1152, &idx, 4);
    g_ss.dirty.fetch_add(1);
    pass(3);
    EXPECT_NE(joined().find("tvloop_restore"), std::string::npos);
    EXPECT_EQ(g_ss.page.load(), 0);
    EXPECT_EQ(g_ss.cursor_step.load(), 0);
}

TEST_F(StepScreen, PagingByHandStopsFollowingUntilTheTransportRestarts) {
    g_w.length = 3840 * 8;
    g_w.follow = 1;
    sync_model();
    open();
    g_w.playing = 1;
    g_w.playhead = 3840 * 4 + 10; // page 4 at 240 ticks a step
    pass(3);
    EXPECT_EQ(g_ss.page.load(), 4);
    EXPECT_EQ(stepscr_note(55, 100, 0), 1); // one page back by hand
    pass(3);
    EXPECT_EQ(g_ss.page.load(), 3);
    g_w.playing = 0;
    pass(1);
    g_w.playing = 1;
    pass(3);
    EXPECT_EQ(g_ss.page.load(), 4);
}

TEST_F(StepScreen, TheZoomGridFollowsTheOpenPadViewAndRetriesEveryTenPasses) {
    open();
    g_ss.zoom.store(1);
    auto zoom_jobs = [&] {
        std::vector<int> v;
        for (const auto& j : jobs_run())
            if (j.type == 19) v.push_back(j.value);
        return v;
    };
    clear_calls();
    pass(1);
    pass(9);
    EXPECT_EQ(zoom_jobs(), std::vector<int>({5})); // once, then waiting
    pass(1);
    EXPECT_EQ(zoom_jobs(), std::vector<int>({5, 5}));
    g_ss.zoom_in_host.store(1); // the body did its work
    pass(1);
    g_ss.zoom.store(0);
    clear_calls();
    pass(1);
    EXPECT_EQ(zoom_jobs(), std::vector<int>({-1}));
}

TEST_F(StepScreen, AZoomGridThatNeverTakesStopsAfterThreeTriesUntilTheZoomChanges) {
    open();
    g_ss.zoom.store(1);
    auto zoom_jobs = [&] {
        size_t n = 0;
        for (const auto& j : jobs_run()) n += j.type == 19;
        return n;
    };
    clear_calls();
    log_clear();
    pass(60);
    EXPECT_EQ(zoom_jobs(), 3u);
    EXPECT_EQ(count_in_log("stepscr: zoom grid: 3 tries failed -- stopped\n"), 1u);
    struct {
        const char* what;
        void (*change)();
    } changes[] = {
        {"grid", [] { g_ss.grid_tc.store(3); }},
        {"project", [] { stepscr_project_change(0, 0); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        clear_calls();
        c.change();
        pass(1); // a project change opens fresh, with the zoom off
        g_ss.zoom.store(1);
        pass(60);
        EXPECT_EQ(zoom_jobs(), 3u);
    }
}

TEST_F(StepScreen, AProjectLoadWhileShownEndsGesturesAndDropsTheCopies) {
    open();
    g_ss.pv_copy.store(1);
    g_ss.tv_copy.store(1);
    g_ss.cursor_step.store(5);
    {
        zov_guard l(g_gesture_lock);
        g_pvg.state = 2;
        g_pvg.active = 1;
        g_pvg.changed = 1;
        g_pvg.nudge = 240;
        g_ss.pv_active.store(1);
        g_tvg.active = 1;
        g_tvg.nudge = 240;
    }
    clear_calls();
    stepscr_project_change(0, 0);
    pass(2);
    EXPECT_EQ(g_ss.pv_copy.load(), 0);
    EXPECT_EQ(g_ss.tv_copy.load(), 0);
    EXPECT_EQ(g_ss.cursor_step.load(), 0);
    EXPECT_EQ(g_pvg.state, 0);
    EXPECT_EQ(g_ss.pv_active.load(), 0);
    EXPECT_EQ(g_tvg.active, 0);
    run_ui();
    for (const auto& j : jobs_run()) EXPECT_NE(j.type, 2) << "no commit of the old gesture";
    for (const auto& j : jobs_run()) EXPECT_NE(j.type, 11);
}

// ---- snapshot ----

TEST_F(StepScreen, PadViewSnapshotKeepsTheShownPageAndAtMost768Notes) {
    g_w.length = 3840 * 64;
    for (int i = 0; i < 900; i++) g_w.notes[0].push_back({(int64_t)i * 4, 36 + i % 8, 0.5f, 60});
    g_w.notes[0].push_back({240 * 16 + 5, 36, 1.0f, 60}); // next page
    sync_model();
    open();
    stepscr_snapshot();
    EXPECT_EQ(g_snap.event_count, 768);
    EXPECT_EQ(g_snap.events[767].tick, 767 * 4); // the first ones in sequence order
    EXPECT_EQ(g_snap.events[5].row, 5);
    EXPECT_EQ(g_snap.pads_with_sound, 0xffff);
    EXPECT_EQ(g_ss.pv_pages.load(), 64 * 16 * 240 / (16 * 240));
}

TEST_F(StepScreen, TrackViewSnapshotRanksLanesPerTrack) {
    g_w.drum_count = 2;
    g_w.notes[0] = {{0, 40, 0.5f, 100}, {240, 38, 0.5f, 100}, {3840 * 9, 50, 0.5f, 10}};
    g_w.notes[1] = {{480, 60, 0.25f, 100}};
    sync_model();
    open(1);
    stepscr_snapshot();
    ASSERT_EQ(g_snap.track_count, 2);
    EXPECT_EQ(g_snap.current_track, 1);
    ASSERT_EQ(g_snap.event_count, 3); // the note past the window is not shown
    EXPECT_EQ(g_snap.lanes[0], 3);    // but its pitch counts among the track's notes
    EXPECT_EQ(g_snap.events[0].lane, 1);
    EXPECT_EQ(g_snap.events[1].lane, 0);
    EXPECT_EQ(g_snap.events[2].row, 1);
    EXPECT_EQ(g_snap.events[2].lane, 0);
}


// ---- painter ----

// A moved note of the second selected track while the first track has nothing to move: each
// row takes off what its own track's moves already wrote, so the note shows where the gesture
// puts it and not twice as far.
TEST_F(StepScreen, TrackViewDrawsEachTracksNoteAtItsOwnWrittenNudge) {
    g_ss.view.store(1);
    g_ss.tv_rows.store(2);
    g_ss.tv_row.store(0);
    stepscr_snapshot_record& s = g_wsnap;
    memset(&s, 0, sizeof s);
    s.valid = 1;
    s.step = 240;
    s.length = 3840 * 4;
    s.track_count = 2;
    s.preview_row = -1;
    s.lanes[0] = s.lanes[1] = 1;
    s.event_count = 1;
    s.events[0] = stepscr_snap_event{};
    s.events[0].row = 1;
    s.events[0].tick = 480;
    s.events[0].length = 240;
    s.events[0].velocity = 1.0f;
    // the middle of row 1 (two rows of 76 from screen y 52; the canvas starts lower)
    const int y = 52 + 76 + 37 - k_canvas_y;
    auto at = [](int x, int yy) { return g_canvas[yy * k_canvas_w + x]; };
    // without a gesture: the note where the host has it, the cell background further on
    stepscr_paint(0, 0, 0);
    const uint32_t note = at(74, y), background = at(92, y);
    ASSERT_NE(note, background);
    // the note began at tick 240 and the gesture moves it by 240: it belongs at 480 (x 66-82)
    struct {
        const char* what;
        int64_t written_t1, written_t2;
    } cases[] = {
        {"track 2 wrote the whole nudge, track 1 nothing", 0, 240},
        {"track 2 wrote half of it", 0, 120},
        {"both tracks wrote it", 240, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.events[0].tick = 240 + c.written_t2; // where the host has it now
        g_tvg = tv_gesture{};
        g_tvg.active = 1;
        g_tvg.serial = 7;
        g_tvg.mask = 0x3;
        g_tvg.start = 0;
        g_tvg.end = 960;
        g_tvg.nudge = 240;
        s.tv_applied = stepscr_applied{};
        s.tv_applied.serial = 7;
        s.tv_applied.nudge = c.written_t1; // the lowest selected track's
        s.tv_applied.track_nudge[0] = c.written_t1;
        s.tv_applied.track_nudge[1] = c.written_t2;
        stepscr_paint(0, 0, 0);
        EXPECT_EQ(at(74, y), note);
        EXPECT_NE(at(74 - 18, y), note) << "not a column early";
        EXPECT_NE(at(74 + 18, y), note) << "not a column late";
    }
    g_tvg = tv_gesture{};
}

// Pad View: once the commits hold the gesture's notes, only those are drawn moved; another
// note of the pad that the applied shift brings into a selected step stays where it is.
TEST_F(StepScreen, PadViewDrawsOnlyTheNotesTheCommitsHoldAsEdited) {
    g_ss.view.store(0);
    stepscr_snapshot_record& s = g_wsnap;
    memset(&s, 0, sizeof s);
    s.valid = 1;
    s.step = 240;
    s.rows = 8;
    s.length = 3840 * 4;
    s.preview_row = -1;
    s.sel_row = -1;
    s.event_count = 2;
    s.events[0] = stepscr_snap_event{};
    s.events[0].tick = 720; // the held note: from step 2, moved one step by the first commit
    s.events[0].length = 100;
    s.events[0].velocity = 1.0f;
    s.events[0].marked = 1;
    s.events[1] = s.events[0];
    s.events[1].tick = 1420; // the pad's other note; less the applied 240 it sits in step 5
    s.events[1].marked = 0;
    const int y = 52 + 4 + 5 - k_canvas_y; // inside row 0's notes (rows of 19, notes of 10)
    auto at = [](int x, int yy) { return g_canvas[yy * k_canvas_w + x]; };
    stepscr_paint(0, 0, 0);
    const uint32_t note = at(86, y); // the held note where the host has it (x 84-89)
    ASSERT_EQ(at(139, y), note);     // the other note (x 136-142)
    const uint32_t background = at(104, y);
    ASSERT_NE(background, note);
    g_pvg = pv_gesture{};
    g_pvg.active = 1;
    g_pvg.serial = 5;
    g_pvg.outline_mask = 1 << 2 | 1 << 5;
    g_pvg.nudge = 480;
    g_ss.pv_active.store(1);
    g_ss.pv_serial.store(5);
    s.pv_applied = stepscr_applied{};
    s.pv_applied.serial = 5;
    s.pv_applied.nudge = 240;
    s.pv_applied.marked = 1;
    stepscr_paint(0, 0, 0);
    EXPECT_EQ(at(104, y), note) << "the held note drawn at the gesture's 960";
    EXPECT_EQ(at(139, y), note) << "the other note stays";
    EXPECT_NE(at(157, y), note) << "and is not drawn moved";
    g_pvg = pv_gesture{};
    g_ss.pv_active.store(0);
}

} // namespace
