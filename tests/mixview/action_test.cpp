// Strip actions: coalesced knob, fader and wheel jobs, outputs, mute, solo and clear steps.
#include "fakeui.h"
#include "mixfixture.h"

#include "padmix/mixmeter_int.h"
#include "padmix/strip_svc.h"

#include <string>
#include <vector>

using A = mix_fixture;

// Both moves share one queued job: the second call replaces the position 20 with 100 before the
// job runs, so 100 / 127 is the one value written. The tick beforehand has already drained its own
// job, which lets the pending count show the knob job alone.
TEST_F(A, KnobMovesCoalesceIntoOneWriteOfTheNewestPosition) {
    const uint64_t t = add_track("A");
    tick(1);
    mixmeter_action(0, 1, 3, 20);
    mixmeter_action(0, 1, 3, 100);
    ASSERT_EQ(fakeui_pending(), 1u);
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 1u);
    EXPECT_EQ(g_x.writes[0].object, program(t));
    EXPECT_EQ(g_x.writes[0].pad, 257);
    EXPECT_EQ(g_x.writes[0].id, 7);
    EXPECT_NEAR(g_x.writes[0].value, 100 / 127.0f, 1e-5);
}

TEST_F(A, WheelStepsAddUpAndAMoveOnAnotherStripStartsAgain) {
    add_track("A");
    const uint64_t t2 = add_track("B");
    tick(1);
    // The five steps on strip 1 are thrown away when strip 2 moves. Strip 2 collects 3 - 1 = 2
    // steps, and with 0.01 a step the starting volume of 0.5 becomes 0.52.
    mixmeter_action(0, 1, 8, 5);
    mixmeter_action(0, 2, 8, 3);
    mixmeter_action(0, 2, 8, -1);
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 1u);
    EXPECT_EQ(g_x.writes[0].object, program(t2));
    EXPECT_NEAR(g_x.writes[0].value, 0.52f, 1e-5);
}

TEST_F(A, OutOfRangeHostValuesStopTheLevelJobs) {
    const uint64_t t = add_track("A");
    // A stored volume above 1 makes both the knob job and the wheel job give up. Clamping it
    // instead would produce a write and fail the test.
    mx_putf(program(t) + 120 + ch::volume, 1.5f);
    mixmeter_action(0, 1, 3, 64);
    mixmeter_action(0, 1, 8, 2);
    run_ui();
    EXPECT_TRUE(g_x.writes.empty());
}

TEST_F(A, PanAndPadVolumeUseThePadParameters) {
    const uint64_t t = add_track("A");
    set_current(t);
    add_pad(program(t), 3, 36);
    // Pad strips are numbered from 0, so strip 3 is the pad put in slot 3, whereas track and
    // submix strips count from 1. The two end positions give exactly 0 and 1, hence the
    // comparisons without a tolerance.
    mixmeter_action(3, 3, 9, 0);
    run_ui();
    mixmeter_action(3, 3, 7, 127); // the fader
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 2u);
    EXPECT_EQ(g_x.writes[0].id, 517);
    EXPECT_EQ(g_x.writes[0].pad, 3);
    EXPECT_EQ(g_x.writes[0].value, 0.0f);
    EXPECT_EQ(g_x.writes[1].id, 518);
    EXPECT_EQ(g_x.writes[1].value, 1.0f);
}

TEST_F(A, OutputPicksAbsolutelyWhenTheRouteIsNoChoice) {
    const uint64_t t = add_track("A");
    g_x.choices = {{1, 0}, {1, 1}, {2, 0}};
    // The fake route setter records the call and leaves this field alone, so the route still
    // matches nothing in all three cases. With three choices, position 0 picks the first, 64 the
    // middle one and 127 the last.
    mx_put32(program(t) + ch::prog_route, 9); // matches no choice
    struct {
        int pos;
        route_pair want;
    } cases[] = {{127, {2, 0}}, {0, {1, 0}}, {64, {1, 1}}};
    for (auto& c : cases) {
        g_x.routes.clear();
        mixmeter_action(0, 1, 6, c.pos);
        run_ui();
        ASSERT_EQ(g_x.routes.size(), 1u) << c.pos;
        EXPECT_EQ(g_x.routes[0].first, program(t) + 120 + ch::holder);
        EXPECT_EQ(g_x.routes[0].second.type, c.want.type) << c.pos;
        EXPECT_EQ(g_x.routes[0].second.index, c.want.index) << c.pos;
    }
    add_submix();
    g_x.routes.clear();
    mixmeter_action(1, 1, 6, 127); // a submix has no output knob
    mixmeter_action(2, 0, 6, 127);
    run_ui();
    EXPECT_TRUE(g_x.routes.empty());
}

TEST_F(A, PadMuteIsOneNamedUndoStep) {
    const uint64_t t = add_track("A");
    set_current(t);
    const uint64_t pad = add_pad(program(t), 0, 36);
    // The action toggles the pad's stored flag: mute is 0, so 1.0 is written and the step is named
    // Mute. The expected name is split after the no-break space because A01 would otherwise be
    // read as more digits of the hex escape.
    mixmeter_action(3, 0, 1, 0);
    run_ui();
    ASSERT_EQ(g_x.groups.size(), 1u);
    EXPECT_EQ(g_x.groups[0], "Mute\xc2\xa0" "A01 ");
    ASSERT_EQ(g_x.writes.size(), 1u);
    EXPECT_EQ(g_x.writes[0].id, 526);
    EXPECT_EQ(g_x.writes[0].value, 1.0f);
    // The parameter write was recorded but never reached the pad's memory, so the test sets the
    // solo flag itself. Starting from 1, the same kind of toggle gives Unsolo and 0.0.
    mx_put8(pad + ch::solo, 1);
    mixmeter_action(3, 0, 2, 0);
    run_ui();
    EXPECT_EQ(g_x.groups[1], "Unsolo\xc2\xa0" "A01 ");
    EXPECT_EQ(g_x.writes[1].value, 0.0f);
}

TEST_F(A, ASecondButtonActionWhileOneWaitsIsDropped) {
    add_track("A");
    // Button actions do not coalesce like knob moves. While the mute waits, the solo is logged and
    // discarded, and the one track write afterwards is the mute's.
    mixmeter_action(0, 1, 1, 0);
    mixmeter_action(0, 1, 2, 0);
    EXPECT_EQ(fakeui_pending(), 1u);
    EXPECT_NE(log_text().find("mixmeter: action 2 dropped (one is still waiting)"),
              std::string::npos);
    run_ui();
    EXPECT_EQ(g_x.trk_writes.size(), 1u);
}

TEST_F(A, StripsThatDoNotResolveOrNoTargetAreRefused) {
    add_track("A");
    // With a single track, number 5 finds no strip. The refusal is logged and nothing is written.
    mixmeter_action(0, 5, 1, 0);
    run_ui();
    EXPECT_NE(log_text().find("mixmeter: action 1 on strip 0/5 refused"), std::string::npos);
    // SetUp points this field at the current project. Once it differs, even strip 1, which does
    // exist, is refused, so a write cannot land in a project other than the one on screen.
    mx_put64(g_x.target + 96, 0x1234); // the setter's target belongs to another project
    mixmeter_action(0, 1, 2, 0);
    run_ui();
    EXPECT_NE(log_text().find("mixmeter: action 2 on strip 0/1 refused (cf (nil))"),
              std::string::npos);
    EXPECT_TRUE(g_x.writes.empty());
}

TEST_F(A, SubmixMuteCarriesItsGroupToSubmixesInTheSameOldState) {
    add_track("A");
    for (int i = 0; i < 4; i++) add_submix();
    g_x.groups_of_submix[g_x.submixes[1]] = 3;
    g_x.groups_of_submix[g_x.submixes[3]] = 3;
    g_x.groups_of_submix[g_x.submixes[2]] = 3;
    mx_put8(g_x.submixes[2] + ch::prog_mute, 1); // already muted: not written
    // Strip number 2 is submixes[1]. Its new state goes to itself first and then to submixes[3],
    // which shares group 3 and was also unmuted. submixes[0] has no group and submixes[2] is
    // already muted, so two writes remain, both inside one undo step.
    mixmeter_action(1, 2, 1, 0);
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 2u);
    EXPECT_EQ(g_x.writes[0].object, g_x.submixes[1]);
    EXPECT_EQ(g_x.writes[1].object, g_x.submixes[3]);
    EXPECT_EQ(g_x.writes[1].id, 256);
    EXPECT_EQ(g_x.groups.size(), 1u);
}

TEST_F(A, SubmixSoloTogglesItsSources) {
    const uint64_t t = add_track("A");
    for (int i = 0; i < 3; i++) add_submix();
    // Soloing a submix acts on the tracks routed to it. No track points there yet, so the action
    // logs that and opens no undo group.
    mixmeter_action(1, 3, 2, 0);
    run_ui();
    EXPECT_NE(log_text().find("mixmeter: Solo Submix 3: nothing reaches it"), std::string::npos);
    // Route type 1 with index 2 means Submix 3, since the index counts from 0 and the strip number
    // from 1. The track is the sole source and is already soloed, so the toggle turns solo off:
    // the step is named Unsolo and 0.0 is written to the program.
    mx_put32(program(t) + ch::prog_route, 1);
    mx_put32(program(t) + ch::prog_route + 4, 2);
    add_pad(program(t), 0);
    mx_put8(program(t) + ch::prog_solo, 1);
    mixmeter_action(1, 3, 2, 0);
    run_ui();
    ASSERT_EQ(g_x.groups.size(), 1u);
    EXPECT_EQ(g_x.groups[0], "Unsolo Submix 3");
    ASSERT_EQ(g_x.writes.size(), 1u);
    EXPECT_EQ(g_x.writes[0].id, 257);
    EXPECT_EQ(g_x.writes[0].value, 0.0f);
}

TEST_F(A, ClearInThePadViewClearsOnlyTheCurrentProgramsPads) {
    const uint64_t t1 = add_track("A"), t2 = add_track("B");
    set_current(t1);
    const uint64_t p1 = add_pad(program(t1), 0, 36), p2 = add_pad(program(t2), 0, 36);
    mx_put8(p1 + ch::mute, 1);
    mx_put8(p1 + ch::solo, 1);
    mx_put8(p2 + ch::mute, 1);
    // The last argument is the view, here 2 for pads. The current program's pad loses its mute
    // (526) and its solo (527) in one undo step, while the muted pad of the other program gets no
    // write.
    mixmeter_action(0, 0, 5, 2);
    run_ui();
    ASSERT_EQ(g_x.writes.size(), 2u);
    EXPECT_EQ(g_x.writes[0].id, 526);
    EXPECT_EQ(g_x.writes[1].id, 527);
    EXPECT_EQ(g_x.groups[0], "Clear\xc2\xa0Mutes/Solos ");
    // The channel view leaves pad mutes alone: only the muted track is cleared.
    g_x.writes.clear();
    mx_put8(p1 + ch::solo, 0); // pad solos are cleared in both views
    g_x.muted_tracks[t2] = 1;
    // Both pads still hold mute = 1 in memory, because the fake does not apply parameter writes.
    // The empty write list therefore shows that view 1 skips pad mutes even when some are set.
    mixmeter_action(0, 0, 5, 1);
    run_ui();
    EXPECT_TRUE(g_x.writes.empty());
    ASSERT_EQ(g_x.trk_writes.size(), 1u);
    EXPECT_EQ(g_x.trk_writes[0], std::make_pair(t2, 0));
    g_x.muted_tracks[t2] = 0;
    mixmeter_action(0, 0, 5, 1);
    run_ui();
    EXPECT_NE(log_text().find("mixmeter: Clear M/S: nothing to clear"), std::string::npos);
}

TEST_F(A, ResetOfAllPeaksTouchesOnlyHeldMeters) {
    add_track("A");
    // Before the first tick no meter is held, so there is nothing to reset.
    mixmeter_action(-1, 0, 4, 0);
    run_ui();
    EXPECT_TRUE(g_x.resets.empty());
    tick(1);
    // Taking a meter also resets it, so those calls are dropped first. The two resets that follow
    // belong to the track and the master.
    g_x.resets.clear();
    mixmeter_action(-1, 0, 4, 0);
    run_ui();
    EXPECT_EQ(g_x.resets.size(), 2u);
}

namespace {
// What reached the track-mute module, in order, and whether an undo group was open then.
std::vector<std::string> g_mute_calls;
} // namespace

// B3 on a track strip: one undo group holds the track's mute write and then the carry of the new
// state to the track's mute group.
TEST_F(A, TrackMuteCarriesItsStateToTheMuteGroupInsideTheOneGroup) {
    const uint64_t t = add_track("A");
    tick(1);
    static strip_services s;
    // Copying the current table keeps the fixture's other fakes working, and just the two mute
    // calls are replaced below.
    s = g_strip;
    s.trk_write = [](uint64_t target, uint64_t track, int m) {
        // The number of open undo groups is stored at the moment of the call, so "open 1" shows
        // that the write happened inside the group. A wrong target or track adds a suffix that
        // breaks the comparison.
        g_mute_calls.push_back("write " + std::to_string(m) + " open " + std::to_string(g_x.groups_open) +
                               (target == g_x.target && track == g_x.tracks[0] ? "" : " wrong"));
        // Keeps the stored mute state in step with the write, as the fixture's own fake does.
        g_x.muted_tracks[track] = m;
    };
    s.trk_link = [](uint64_t target, uint64_t track, float v) {
        char b[64];
        snprintf(b, sizeof b, "link %.1f open %d%s", (double)v, g_x.groups_open,
                 target == g_x.target && track == g_x.tracks[0] ? "" : " wrong");
        g_mute_calls.push_back(b);
    };
    strip_set_services_for_test(&s);
    struct {
        int muted_before;
        const char* group;
        std::vector<std::string> calls;
    } cases[] = {{0, "Mute\xc2\xa0" "T01 ", {"write 1 open 1", "link 1.0 open 1"}},
                 {1, "Unmute\xc2\xa0" "T01 ", {"write 0 open 1", "link 0.0 open 1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        // Each case sets the state the toggle starts from: 0 must write 1 and link 1.0, and 1 must
        // write 0 and link 0.0. Comparing the whole call list also fixes the order, the write
        // before the link.
        g_x.muted_tracks[t] = c.muted_before;
        g_x.groups.clear();
        g_mute_calls.clear();
        mixmeter_action(0, 1, 1, 0);
        run_ui();
        EXPECT_EQ(g_x.groups, (std::vector<std::string>{c.group}));
        EXPECT_EQ(g_mute_calls, c.calls);
        EXPECT_EQ(g_x.groups_open, 0);
    }
}
