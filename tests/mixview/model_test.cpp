// The strip model: which strips each view lists, what a strip publishes, and the borrowed meters.
#include "fakeui.h"
#include "mixfixture.h"

#include "padmix/mixmeter_int.h"
#include "padmix/strip_svc.h"

#include <cstring>

using M = mix_fixture;

TEST_F(M, ChannelViewListsTracksWithNotesSubmixesThatAreReachedAndTheMaster) {
    const uint64_t t1 = add_track("Kick");
    const uint64_t t2 = add_track("Track 2", false); // no notes, not current
    const uint64_t t3 = add_track("Track 12");
    add_submix();
    add_submix();
    add_submix();
    // Track 3 routes itself to Submix 3; a pad of track 1 goes to Submix 2; Submix 1 unreached.
    mx_put32(program(t3) + ch::prog_route, 1);
    mx_put32(program(t3) + ch::prog_route + 4, 2);
    const uint64_t pad = add_pad(program(t1), 5);
    mx_put32(pad + ch::route, 1);
    mx_put32(pad + ch::route + 4, 1);
    set_current(t1);
    ASSERT_EQ(tick(1), 5);
    const strip_snapshot s = snap();
    const char* labels[] = {"T01", "T03", "Sub2", "Sub3", "Mst"};
    for (int i = 0; i < 5; i++) EXPECT_STREQ(s.strips[i].label, labels[i]) << i;
    EXPECT_EQ(s.mark, 0);
    EXPECT_STREQ(s.strips[0].name, "Kick");
    EXPECT_STREQ(s.strips[1].name, ""); // only the default name
    EXPECT_EQ(s.strips[2].number, 2);
    const mixer_strip& m = s.strips[4];
    EXPECT_EQ(m.has_mute + m.has_solo, 0);
    EXPECT_EQ(m.group, -1);
    EXPECT_STREQ(m.output, "");
    // The track without notes appears while it is the current track.
    set_current(t2);
    mixmeter_tick(1);
    run_ui();
    EXPECT_EQ(snap().count, 6);
    EXPECT_EQ(snap().mark, 1);
    EXPECT_NE(log_text().find("mixmeter: view 1: 6 strips"), std::string::npos);
}

TEST_F(M, LongNamesThatOnlyRepeatTheDefaultAreDropped) {
    struct {
        const char* name;
        const char* shown;
    } cases[] = {{"Track 12", ""}, {"Track 12b", "Track 12b"}, {"Track ", "Track "},
                 {"Drums", "Drums"}};
    for (auto& c : cases) add_track(c.name);
    ASSERT_EQ(tick(1), 5);
    const strip_snapshot s = snap();
    for (int i = 0; i < 4; i++) EXPECT_STREQ(s.strips[i].name, cases[i].shown) << cases[i].name;
}

TEST_F(M, HostValuesOutsideTheRangeArePublishedAsMinusOneAndGainUnchanged) {
    const uint64_t t = add_track("A");
    mx_putf(program(t) + 120 + ch::volume, 1.2f);
    mx_putf(program(t) + 120 + ch::pan, -0.1f);
    mx_putf(program(t) + 120 + ch::gain, 3.5f);
    mx_putf(program(t) + 120 + ch::peak_l, 0.25f);
    mx_put8(program(t) + ch::prog_mute, 1);
    tick(1);
    const mixer_strip m = snap().strips[0];
    EXPECT_EQ(m.volume, -1.0f);
    EXPECT_EQ(m.pan, -1.0f);
    EXPECT_EQ(m.gain, 3.5f);
    EXPECT_EQ(m.peak_l, 0.25f);
    EXPECT_EQ(m.muted, 1);
}

TEST_F(M, PadViewListsPlayedPadsAndTheSelectedOne) {
    const uint64_t t = add_track("A");
    set_current(t);
    const uint64_t p = program(t);
    add_pad(p, 0, 36);  // played (the track's one note is 36)
    add_pad(p, 1, 40);  // not played
    add_pad(p, 127, 41); // not played, but selected
    select_pad(127);
    ASSERT_EQ(tick(2), 2);
    const strip_snapshot s = snap();
    EXPECT_STREQ(s.strips[0].label, "A01");
    EXPECT_STREQ(s.strips[1].label, "H16");
    EXPECT_STREQ(s.strips[0].name, "-"); // no pad name known
    EXPECT_EQ(s.mark, 1);
    EXPECT_EQ(s.strips[0].range, 32);
    EXPECT_EQ(s.view, 2);
}

TEST_F(M, PadViewWithoutADrumProgramIsEmpty) {
    add_track("A"); // not current: no current program
    EXPECT_EQ(tick(2), 0);
}

TEST_F(M, MetersAreTakenOnceReleasedOnCloseAndTakenAgainOnReopen) {
    add_track("A");
    add_track("B");
    tick(1);
    EXPECT_EQ(g_x.taken.size(), 3u);
    EXPECT_EQ(g_x.resets.size(), 3u);
    for (int i = 0; i < 12; i++) tick(1); // a rebuild every 10th job changes nothing held
    EXPECT_EQ(g_x.taken.size(), 3u);
    EXPECT_EQ(tick(0), 0);
    EXPECT_EQ(g_x.released.size(), 3u);
    EXPECT_NE(log_text().find("mixmeter: 3 meters released"), std::string::npos);
    fakeui_clear();
    mixmeter_tick(0); // nothing open, nothing was open: no job
    EXPECT_TRUE((fakeui_pending() == 0));
    tick(1);
    EXPECT_EQ(g_x.taken.size(), 6u);
    EXPECT_EQ(g_x.resets.size(), 6u);
}

TEST_F(M, OneTickJobAtATime) {
    add_track("A");
    mixmeter_tick(1);
    mixmeter_tick(1);
    mixmeter_tick(2);
    EXPECT_EQ(fakeui_pending(), 1u);
    run_ui();
    EXPECT_EQ(snap().view, 2); // the job read the newest request
}

TEST_F(M, ReplacedObjectsAreForgottenAndANewMeterIsTakenAgain) {
    const uint64_t t = add_track("A");
    tick(1);
    // The track gets a new program: its old meter is not released into a dead object.
    const uint64_t fresh = mx_block(10400);
    memcpy(reinterpret_cast<void*>(fresh), reinterpret_cast<void*>(program(t)), 10400);
    mx_put32(fresh + 120 + ch::takers, 0);
    mx_put64(t + ch::track_program, fresh);
    tick(1);
    EXPECT_NE(log_text().find("mixmeter: strip 0/1 gone -- forgotten"), std::string::npos);
    EXPECT_EQ(g_x.released.size(), 0u);
    EXPECT_EQ(g_x.taken.back(), fresh + 120 + ch::meter);
    // The host drops its takers: the meter is taken again.
    mx_put32(g_x.master + 120 + ch::takers, 0);
    tick(1);
    EXPECT_NE(log_text().find("mixmeter: strip 2/0 meter count 0 (new object) -- taken again"),
              std::string::npos);
    EXPECT_EQ(g_x.taken.back(), g_x.master + 120 + ch::meter);
}

TEST_F(M, NoMoreThan128Strips) {
    const uint64_t t = add_track("A");
    set_current(t);
    for (int q = 0; q < 128; q++) add_pad(program(t), q, 36);
    EXPECT_EQ(tick(2), 128);
}

TEST_F(M, MissingMeterHelpersLeaveTheModuleOff) {
    mixmeter_test_reset();
    fakehost_word(h, mm_off::meter_reset, 0xd503201f);
    mixmeter_init(h.base);
    EXPECT_NE(log_text().find("mixmeter: meter helpers not found -- mixer views off"),
              std::string::npos);
    add_track("A");
    mixmeter_tick(1);
    mixmeter_action(0, 1, 1, 0);
    EXPECT_TRUE((fakeui_pending() == 0));
}

TEST_F(M, SubmixSoloIndicatorNeedsEverySourceSoloed) {
    const uint64_t t1 = add_track("A"), t2 = add_track("B");
    add_submix();
    for (uint64_t t : {t1, t2}) {
        mx_put32(program(t) + ch::prog_route, 1);
        mx_put32(program(t) + ch::prog_route + 4, 0);
        add_pad(program(t), 0);
    }
    mx_put8(program(t1) + ch::prog_solo, 1);
    tick(1);
    EXPECT_EQ(snap().strips[2].soloed, 0);
    mx_put8(program(t2) + ch::prog_solo, 1);
    for (int i = 0; i < 10; i++) tick(1); // the flags follow at the next rebuild
    EXPECT_EQ(snap().strips[2].soloed, 1);
}

TEST_F(M, ATrackInsertedBeforeOthersRenumbersTheStripsAtOnce) {
    const uint64_t a = add_track("A"), b = add_track("B");
    tick(1);
    const uint64_t c = add_track("C");
    g_x.tracks = {c, a, b};
    tick(1); // not a tenth job: the stale numbers alone must force the rebuild
    const strip_snapshot s = snap();
    ASSERT_EQ(s.count, 4);
    EXPECT_STREQ(s.strips[1].name, "A");
    EXPECT_EQ(s.strips[1].number, 2);
    EXPECT_STREQ(s.strips[2].name, "B");
    EXPECT_EQ(s.strips[2].number, 3);
}

namespace {
// A track's event container laid as a chain of `depth` events, each the right child of the one
// before (in order: the chain from the top), none of them a note.
void right_chain(uint64_t container, int depth) {
    const uint64_t header = container + 104;
    uint64_t parent = header, first = 0;
    for (int i = 0; i < depth; i++) {
        const uint64_t node = mx_block(128);
        mx_put8(node + 40, 1);
        mx_put64(node + 8, parent);
        if (parent == header) first = node;
        else mx_put64(parent + 24, node);
        parent = node;
    }
    mx_put64(container + 120, first);
    mx_put32(container + 136, (uint32_t)depth);
}
} // namespace

// A walk back up the event tree that climbs higher than any balanced tree can be (a tree the host
// changes under the walk) stops and counts as notes; an ordinary tree without notes does not.
TEST_F(M, AnEventTreeClimbTallerThanAnyBalancedTreeStops) {
    const uint64_t cur = add_track("Cur");
    const uint64_t shallow = add_track("Shallow", false);
    const uint64_t tall = add_track("Tall", false);
    set_current(cur);
    const uint64_t seq = zov_peek_ptr(g_x.project + ch::proj_seq);
    right_chain(g_x.containers[{seq, shallow}], 20);
    right_chain(g_x.containers[{seq, tall}], 100);
    ASSERT_EQ(tick(1), 3);
    const strip_snapshot s = snap();
    EXPECT_STREQ(s.strips[0].name, "Cur");
    EXPECT_STREQ(s.strips[1].name, "Tall");
    EXPECT_STREQ(s.strips[2].label, "Mst");
}

// The strips are filled with the lock free: a neighbour asked during the fill may read the
// snapshot, and sees the last one published whole.
TEST_F(M, TheSnapshotStaysReadableWhileTheStripsAreFilled) {
    add_track("A");
    const uint64_t b = add_track("B");
    ASSERT_EQ(tick(1), 3);
    static strip_services s;
    static int seen_count, seen_muted;
    s = g_strip;
    seen_count = seen_muted = -1;
    s.trk_muted = [](uint64_t) {
        strip_snapshot x;
        mixmeter_snapshot(&x);
        seen_count = x.count;
        seen_muted = x.strips[1].muted;
        return 0;
    };
    strip_set_services_for_test(&s);
    mx_put8(program(b) + ch::prog_mute, 1);
    EXPECT_EQ(tick(1), 3);
    EXPECT_EQ(seen_count, 3);
    EXPECT_EQ(seen_muted, 0) << "the fill in progress is not shown";
    EXPECT_EQ(snap().strips[1].muted, 1);
}
