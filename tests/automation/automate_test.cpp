// Automation ramps against a fake host: the undo names, ramp points and levels, the lane's anchor,
// after and end points, removals down to a flat lane, targets and the registry notes.
#include "stepedit/automate.h"
#include "stepedit/autoseq.h"
#include "testenv.h"
#include "world.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Runs the ramp and removal calls on a fake host and reads back what they left: the lane's events,
// the recorded host calls, the rest kept for the track and the log text. The fixture builds a
// program at live volume 0.5 and a track whose event list the tests fill. A test takes a target,
// which captures the live value at that moment, and passes it with the writer and the list to the
// call under test. The world must exist before that code is bound to its base address.
constexpr uint64_t k_direct_slot = 0x1445640;

struct Automate : ::testing::Test {
    test_root root;
    uint64_t program = 0, track = 0;
    host_list* l = nullptr;
    void SetUp() override {
        world_setup();
        automate_test_reset();
        unsetenv("BRINZO_DEBUG");
        automate_init(W().h.base);
        autoseq_test_set(W().h.base, 0, nullptr, nullptr, nullptr);
        program = W().new_program(0.5f);
        track = W().new_track(program, "Kick");
        l = W().list(W().seq, track);
        direct_state(0);
    }
    void TearDown() override {
        autoseq_test_reset();
        automate_test_reset();
        world_teardown();
    }
    // The writer's chain to the object whose state bit chooses the live-value path.
    void direct_state(int bit) {
        // The chain runs writer + 80, a + 1896, b + 328 to c, whose first word points to a table
        // with the host's k_direct_slot address at byte 24. Calling again builds a fresh chain, so
        // a test can change the bit after SetUp.
        world& w = W();
        const uint64_t a = w.block(2000), b = w.block(400), c = w.block(600), vt = w.block(64);
        put64(w.writer + 80, a);
        put64(a + 1896, b);
        put64(b + 328, c);
        put64(c, vt);
        put64(vt + 24, w.h.base + k_direct_slot);
        *reinterpret_cast<uint8_t*>(c + 496) = (uint8_t)bit;
    }
    // Pad -1 means the program itself and gives target 257, parameter 7. The live value is read
    // here, so after a change to W().params a test must take the target again.
    automation_target volume() {
        automation_target t{};
        EXPECT_EQ(automate_target(program, -1, &t), 1);
        return t;
    }
    // `to` lies just past the range. p0 and p1 are percentages of the level the ramp is measured
    // from: 60 at a level of 0.5 gives 0.3.
    int ramp(const automation_target& t, int64_t from, int64_t to, int p0, int p1, int shape,
             int64_t end = 3840) {
        return automate_ramp(W().writer, addr(l), &t, from, to, p0, p1, shape, end);
    }
};

TEST(AutomateName, BuildsTheUndoNamesWithinTheBuffer) {
    // The no-break space takes two bytes in UTF-8. In the size-10 row it no longer fits with a
    // terminator after the 8 letters, so a plain space closes the name: 8 + 1 + 1 = 10.
    const char* nb = "\xc2\xa0";
    struct row {
        const char* name;
        int seq, track, extra;
        const char* from;
        const char* to;
        int size;
        std::string want;
    } rows[] = {
        {"Volume", 0, 0, 0, nullptr, nullptr, 80, std::string("Automate") + nb + "Volume "},
        {"LP Filter", 1, 2, 2, "1.1.1", "3.1.1", 80,
         std::string("Automate") + nb + "LP" + nb + "Filter\nS01/T02+2" + nb + "1.1.1" + nb +
             "to" + nb + "3.1.1 "},
        {" Lead", 3, 4, 0, "1.1.1", "2.1.1", 80,
         std::string("Automate") + nb + "Lead\nS03/T04" + nb + "1.1.1" + nb + "to" + nb + "2.1.1 "},
        {"Volume", 0, 0, 0, nullptr, nullptr, 10, "Automate "},
        {"", 0, 0, 0, nullptr, nullptr, 80, "Automate "},
        {"Volume", 0, 0, 0, nullptr, nullptr, 8, "Automat"},
    };
    for (const row& r : rows) {
        char buf[128];
        memset(buf, 'x', sizeof buf);
        automate_name(buf, r.size, r.name, r.seq, r.track, r.extra, r.from, r.to);
        EXPECT_EQ(std::string(buf), r.want) << r.name << " size " << r.size;
        EXPECT_LT(strlen(buf), (size_t)r.size);
    }
}

TEST_F(Automate, TargetsRefuseBadPadsAndUnmappedNotes) {
    automation_target t{};
    EXPECT_EQ(automate_target(program, 128, &t), 0);
    EXPECT_EQ(automate_target(program, -2, &t), 0);
    EXPECT_EQ(automate_target(0, -1, &t), 0);
    // Pad 5's entry in the note table becomes 200, beyond the 127 of the highest MIDI note, so the
    // pad has no target.
    put32(program + 4776 + 4 * 5, 200);
    EXPECT_EQ(automate_target(program, 5, &t), 0);
    W().params[{program, 3, 518}] = 0.25f;
    ASSERT_EQ(automate_target(program, 3, &t), 1);
    EXPECT_EQ(t.target, 39u);
    EXPECT_EQ(t.param, 518u);
    EXPECT_EQ(t.pad, 3);
    EXPECT_FLOAT_EQ(t.start, 0.25f);
    ASSERT_EQ(automate_target(program, -1, &t), 1);
    EXPECT_EQ(t.target, 257u);
    EXPECT_EQ(t.pad, 257);
    EXPECT_FLOAT_EQ(t.rest, 0.5f);
}

// Eight points 120 ticks apart and one at 1919 form the ramp; anchor, after point and end point
// bring it to 12. Values fall evenly from 0.5, so i = 4 is tick 1440 at 0.25.
TEST_F(Automate, RampOverAnEmptyLaneAddsAnchorPointsAfterAndEnd) {
    const automation_target t = volume();
    EXPECT_EQ(ramp(t, 960, 1920, 100, 0, 0), 12);
    const auto pts = lane(l, 257, 7);
    ASSERT_EQ(pts.size(), 12u);
    EXPECT_EQ(pts[0].tick, 0);
    EXPECT_TRUE(pts[0].type & 0x100);
    EXPECT_FLOAT_EQ(pts[0].value, 0.5f);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(pts[1 + i].tick, 960 + 120 * i);
        EXPECT_NEAR(pts[1 + i].value, 0.5f * (1.0f - (float)i / 8.0f), 1e-6);
    }
    // The final level comes one tick before `to`, which leaves tick 1920 free for the point that
    // returns the lane to 0.5.
    EXPECT_EQ(pts[9].tick, 1919);
    EXPECT_FLOAT_EQ(pts[9].value, 0.0f);
    EXPECT_EQ(pts[10].tick, 1920);
    EXPECT_FLOAT_EQ(pts[10].value, 0.5f);
    EXPECT_EQ(pts[11].tick, 3840);
    EXPECT_FLOAT_EQ(pts[11].value, 0.5f);
    EXPECT_EQ(W().last_name, "Automate\xc2\xa0Volume ");
    EXPECT_EQ(W().calls.front(), "edit mode=2 flag=0 third=0 name2=");
    // The live value and the registry learn the level the ramp was measured from.
    EXPECT_NE(std::find(W().calls.begin(), W().calls.end(), "set_param w=1 t=257 p=7 v=0.500000"),
              W().calls.end());
    float rest = 0;
    ASSERT_EQ(autoseq_rest(track, 7, &rest), 1);
    EXPECT_FLOAT_EQ(rest, 0.5f);
    EXPECT_NE(log_text().find("curve 0: add 12 remove 0 cmd 0xc0de undo set 1"), std::string::npos);
}

// The end point's 0.8 wins over the live 0.5, so 50 percent starts at 0.4. The ramp's own point at
// tick 0 takes the anchor's place, and the old end point is removed and added anew, hence two
// removals.
TEST_F(Automate, RampFromZeroReplacesTheAnchorAndMeasuresFromTheEndPoint) {
    l->tree.insert(auto_ev(0, 257, 7, 0.3f, true));
    l->tree.insert(auto_ev(3840, 257, 7, 0.8f));
    const automation_target t = volume(); // live 0.5
    EXPECT_EQ(ramp(t, 0, 960, 50, 100, 0), 11);
    const auto pts = lane(l, 257, 7);
    ASSERT_FALSE(pts.empty());
    for (const automate_event& e : pts) EXPECT_FALSE(e.type & 0x100) << e.tick;
    EXPECT_EQ(pts.front().tick, 0);
    EXPECT_FLOAT_EQ(pts.front().value, 0.4f); // 50 % of the end point's 0.8
    EXPECT_EQ(pts.back().tick, 3840);
    EXPECT_FLOAT_EQ(pts.back().value, 0.8f);
    EXPECT_EQ(W().last_removed.size(), 2u);
    EXPECT_NE(log_text().find("level 0.8000 (end)"), std::string::npos);
}

// `to` is cut from 5000 to the length 3840, so the full level falls on 3839 and the end point also
// serves as the after point.
TEST_F(Automate, RampPastTheSequenceEndStopsOneTickBefore) {
    const automation_target t = volume();
    ramp(t, 1920, 5000, 0, 100, 0);
    const auto pts = lane(l, 257, 7);
    ASSERT_GE(pts.size(), 3u);
    EXPECT_EQ(pts[pts.size() - 2].tick, 3839);
    EXPECT_FLOAT_EQ(pts[pts.size() - 2].value, 0.5f);
    EXPECT_EQ(pts.back().tick, 3840);
    for (const automate_event& e : pts) EXPECT_LE(e.tick, 3840);
    int at_end = 0;
    for (const automate_event& e : pts) at_end += e.tick == 3840;
    EXPECT_EQ(at_end, 1); // no after point besides the end point
}

TEST_F(Automate, OneTickRangeGivesOnePointAtTheEndLevel) {
    const automation_target t = volume();
    EXPECT_EQ(ramp(t, 100, 101, 0, 60, 0), 4); // anchor, the point, after, end
    const auto pts = lane(l, 257, 7);
    ASSERT_EQ(pts.size(), 4u);
    EXPECT_EQ(pts[1].tick, 100);
    EXPECT_FLOAT_EQ(pts[1].value, 0.3f);
}

TEST_F(Automate, CurvesFollowTheirShapes) {
    const automation_target t = volume();
    // Sixteen points 120 ticks apart, the final one at 1920, the after point and the end point
    // make 19. A ramp starting at 0 needs no anchor.
    ramp(t, 0, 1921, 100, 0, 1); // C = 1920, G = 16
    auto pts = lane(l, 257, 7);
    ASSERT_EQ(pts.size(), 19u);
    EXPECT_FLOAT_EQ(pts[0].value, 0.5f);
    // Shape 1 falls by a constant ratio toward 0.0316, so halfway it stands at the square root,
    // about 0.178, times 0.5. Such a curve never reaches zero, so the last point is set to exactly
    // 0.
    EXPECT_NEAR(pts[8].value, 0.5f * std::sqrt(0.0316f), 1e-5);
    EXPECT_GT(pts[15].value, 0.5f * 0.0316f);
    EXPECT_FLOAT_EQ(pts[16].value, 0.0f);
    // S-curve: a quarter of the way gives 0.15625 of the rise.
    l->tree.clear();
    ramp(t, 0, 1921, 0, 100, 2);
    pts = lane(l, 257, 7);
    // With t = 4/16 = 0.25, 3t² - 2t³ gives 0.1875 - 0.03125 = 0.15625.
    EXPECT_NEAR(pts[4].value, 0.5f * 0.15625f, 1e-6);
}

TEST_F(Automate, FailedCommandChangesNothingElse) {
    const automation_target t = volume();
    W().edit_fails = 1;
    EXPECT_EQ(ramp(t, 960, 1920, 100, 0, 0), 0);
    float rest;
    EXPECT_EQ(autoseq_rest(track, 7, &rest), 0);
    for (const std::string& c : W().calls) EXPECT_EQ(c.find("set_param"), std::string::npos);
    EXPECT_NE(log_text().find("cmd (nil) undo set 0"), std::string::npos);
    // Here from equals to, an empty range, which is turned down like the null writer below.
    EXPECT_EQ(automate_ramp(W().writer, addr(l), &t, 960, 960, 0, 0, 0, 3840), 0);
    EXPECT_EQ(automate_ramp(0, addr(l), &t, 0, 960, 0, 0, 0, 3840), 0);
    EXPECT_NE(log_text().find("automate: refused (cf (nil)"), std::string::npos);
}

TEST_F(Automate, SecondRampKeepsTheFirstRest) {
    const automation_target t = volume();
    ramp(t, 960, 1920, 100, 0, 0);
    // The live value moves after the first ramp recorded 0.5. Taking the target again lets the
    // second ramp see 0.9, and the recorded rest must still win.
    W().params[{program, 257, 7}] = 0.9f;
    const automation_target t2 = volume();
    ramp(t2, 2000, 2400, 100, 0, 0);
    float rest = 0;
    ASSERT_EQ(autoseq_rest(track, 7, &rest), 1);
    EXPECT_FLOAT_EQ(rest, 0.5f);
    EXPECT_NE(log_text().find("(known: rest kept)"), std::string::npos);
}

// The range 900 to 1000 holds just the 0.2 at 960. The other three points then all sit at the rest
// of 0.6 and shape nothing, so the removal takes all 4, while the dry count reports 1.
TEST_F(Automate, RemovingDownToTheRestRemovesTheWholeLane) {
    l->tree.insert(auto_ev(0, 257, 7, 0.6f, true));
    l->tree.insert(auto_ev(960, 257, 7, 0.2f));
    l->tree.insert(auto_ev(1920, 257, 7, 0.6f));
    l->tree.insert(auto_ev(3840, 257, 7, 0.6f));
    l->tree.insert(auto_ev(960, 257, 518, 0.1f)); // another lane stays
    const automation_target t = volume();
    EXPECT_EQ(automate_remove(0, addr(l), &t, 900, 1000, 3840, 0), 1); // a dry count
    EXPECT_EQ(W().edits, 0);
    EXPECT_EQ(automate_remove(W().writer, addr(l), &t, 900, 1000, 3840, 0), 4);
    EXPECT_TRUE(lane(l, 257, 7).empty());
    EXPECT_EQ(lane(l, 257, 518).size(), 1u);
    // The literal is split because a hex escape swallows the hex digits after it: the A of
    // Automation would become part of \xa0.
    EXPECT_EQ(W().last_name, "Remove\xc2\xa0" "Automation ");
    EXPECT_EQ(W().calls.back(), "set_param w=1 t=257 p=7 v=0.600000");
    EXPECT_NE(log_text().find("4 points (flat lane: all), rest 0.6000 (end), set 1"),
              std::string::npos);
}

// The 0.9 at 1920 differs from the rest of 0.5, so the lane survives and gets an anchor at 0. The
// returned 2 counts the removed points, not the added anchor.
TEST_F(Automate, RemovingFromZeroKeepsTheLaneWithAnAnchor) {
    l->tree.insert(auto_ev(0, 257, 7, 0.2f));
    l->tree.insert(auto_ev(960, 257, 7, 0.3f));
    l->tree.insert(auto_ev(1920, 257, 7, 0.9f));
    const automation_target t = volume();
    EXPECT_EQ(automate_remove(W().writer, addr(l), &t, 0, 1000, 3840, 0), 2);
    const auto pts = lane(l, 257, 7);
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_EQ(pts[0].tick, 0);
    EXPECT_TRUE(pts[0].type & 0x100);
    EXPECT_FLOAT_EQ(pts[0].value, 0.5f); // no end point, anchor or registry: the live rest
    EXPECT_EQ(pts[1].tick, 1920);
    EXPECT_NE(log_text().find(" + t=0 anchor, rest 0.5000 (rest/live), set 0"), std::string::npos);
}

TEST_F(Automate, InsertLaneRemovalPutsTheEffectParameterBack) {
    automation_target t{257, 0x700c, 1.0f, 0.25f, program, 257};
    l->tree.insert(auto_ev(960, 257, 0x700c, 0.7f));
    direct_state(1);
    EXPECT_EQ(automate_remove(W().writer, addr(l), &t, 0, 3840, 3840, 1), 1);
    EXPECT_EQ(W().calls.back(), "padmix_set 1 12 0.250000");
    EXPECT_NE(log_text().find("ticks 0..3840/3840 all: 1 points"), std::string::npos);
}

TEST_F(Automate, HasSkipsAnchorsAndTheEndPoint) {
    const automation_target t = volume();
    l->tree.insert(auto_ev(0, 257, 7, 0.6f, true));
    l->tree.insert(auto_ev(3840, 257, 7, 0.6f));
    EXPECT_EQ(automate_has(addr(l), &t, 0, 5000, 3840), 0);
    l->tree.insert(auto_ev(480, 257, 7, 0.6f));
    EXPECT_EQ(automate_has(addr(l), &t, 0, 5000, 3840), 1);
    EXPECT_EQ(automate_has(addr(l), &t, 500, 5000, 3840), 0);
    EXPECT_EQ(automate_has(addr(l), &t, 0, 479, 3840), 0);
    EXPECT_EQ(automate_has(0, &t, 0, 5000, 3840), 0);
}

} // namespace
