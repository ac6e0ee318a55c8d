// Knob soft takeover: the three modes over sequences of knob movements.
#include "screen/ktake.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Milliseconds, moved by hand, so the time limits are tested exactly and without sleeping.
int64_t g_now = 10000;
int64_t fake_now() { return g_now; }

class KTake : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now = 10000;
        ktake_set_clock(fake_now);
    }
    void TearDown() override { ktake_set_clock(nullptr); }
};

// One movement: from position d (-1 = unknown) to p; what is written (-1 = nothing) and the
// refused distance left behind.
struct move {
    float d, p;
    float want; // -1: nothing written
    // The value less the knob's position: with the value at 0.5 and the knob at 0.3 it is 0.2. A
    // movement that writes leaves 0.
    float refused;
};
// current stays the same for all moves of a case. steps is the number of positions of a stepped
// parameter, with 0 for no rounding: on 5 steps 0.3 is nearest to 1 of 4 intervals, so 0.25 is
// written.
struct takeover_case {
    const char* name;
    int mode, steps;
    float current;
    std::vector<move> moves;
};

TEST_F(KTake, ApplyTable) {
    // Scaled mode spreads the knob's remaining travel over the value's remaining range. Going up
    // from 0.5 to 0.6 with the value at 0.8, the gain is 0.2 / 0.5 = 0.4, so 0.8 + 0.1 * 0.4 =
    // 0.84. Going down from 0.9 to 0.8 at 0.05, the gain 0.05 / 0.9 is below the floor of 0.15, so
    // 0.05 - 0.1 * 0.15 = 0.035.
    const takeover_case cases[] = {
        {"pickup refused below, then crossed",
         KTAKE_PICKUP,
         0,
         0.5f,
         {{0.2f, 0.3f, -1, 0.2f}, {0.45f, 0.55f, 0.55f, 0}, {0.55f, 0.2f, 0.2f, 0}}},
        {"pickup without a previous position needs the catch",
         KTAKE_PICKUP,
         0,
         0.5f,
         {{-1, 0.3f, -1, 0.2f}, {-1, 0.5f, 0.5f, 0}}},
        {"pickup catches within the tolerance only on the far side",
         KTAKE_PICKUP,
         17,
         0.5f,
         {{0.1f, 0.52f, 0.5f, 0}}},
        {"pickup refuses short of the value even within the tolerance",
         KTAKE_PICKUP,
         17,
         0.5f,
         {{0.1f, 0.48f, -1, 0.02f}}},
        {"pickup on a 3-step choice: no direction takes over at once",
         KTAKE_PICKUP,
         3,
         0.5f,
         {{-1, 0.9f, 1.0f, 0}}},
        {"pickup on a 3-step choice: moving up past the value takes over",
         KTAKE_PICKUP,
         3,
         0.5f,
         {{0.6f, 0.7f, 0.5f, 0}}},
        {"pickup on a 3-step choice: moving up short of the value is refused",
         KTAKE_PICKUP,
         3,
         1.0f,
         {{0.5f, 0.6f, -1, 0.4f}}},
        {"scaled up", KTAKE_SCALED, 0, 0.8f, {{0.5f, 0.6f, 0.84f, 0}}},
        {"scaled down with the gain raised to 0.15",
         KTAKE_SCALED,
         0,
         0.05f,
         {{0.9f, 0.8f, 0.035f, 0}}},
        {"scaled follows its own value", KTAKE_SCALED, 0, 0.8f,
         {{0.5f, 0.6f, 0.84f, 0}, {0.6f, 1.0f, 1.0f, 0}}},
        {"scaled without a previous position writes nothing",
         KTAKE_SCALED,
         0,
         0.5f,
         {{-1, 0.6f, -1, 0}, {0.6f, 0.6f, -1, 0}}},
        {"jump writes the position", KTAKE_JUMP, 0, 0.9f, {{-1, 0.1f, 0.1f, 0}}},
        {"jump rounds to the nearest step", KTAKE_JUMP, 5, 0.0f, {{-1, 0.3f, 0.25f, 0}}},
        {"an unknown mode acts as pickup", 7, 0, 0.5f, {{0.2f, 0.3f, -1, 0.2f}}},
    };
    for (const takeover_case& c : cases) {
        // One state serves all moves of a case, so a pickup that has caught the value stays
        // caught: the first case then writes 0.2 without crossing again.
        knob_takeover r;
        ktake_reset(&r, 1);
        for (const move& m : c.moves) {
            // Overrides the position left by the move before, so a case can jump or lose its
            // previous position.
            r.last_pos = m.d;
            float out = -1;
            const int wrote = ktake_apply(&r, c.mode, c.steps, &out, m.p, c.current);
            if (m.want < 0) {
                EXPECT_EQ(wrote, 0) << c.name << " " << m.d << "->" << m.p;
            } else {
                EXPECT_EQ(wrote, 1) << c.name << " " << m.d << "->" << m.p;
                EXPECT_NEAR(out, m.want, 1e-5) << c.name << " " << m.d << "->" << m.p;
            }
            EXPECT_NEAR(r.refused, m.refused, 1e-5) << c.name;
            // The position is remembered even when the movement was refused; the next crossing
            // test starts from it.
            EXPECT_FLOAT_EQ(r.last_pos, m.p) << c.name;
        }
    }
}

TEST_F(KTake, IndicatorLastsOneSecondAndKeysTheArrows) {
    knob_takeover r, s;
    ktake_reset(&r, 1);
    ktake_reset(&s, 2);
    r.last_pos = 0.2f;
    float out;
    ASSERT_EQ(ktake_apply(&r, KTAKE_PICKUP, 0, &out, 0.3f, 0.5f), 0);
    EXPECT_NEAR(ktake_indicator(&r), 0.2f, 1e-6);
    s.last_pos = 0.9f;
    ASSERT_EQ(ktake_apply(&s, KTAKE_PICKUP, 0, &out, 0.8f, 0.5f), 0);
    // A knob below the value gets 66 to 130 and one above it 1 to 65, leaving 0 for no arrow. Here
    // 0.2 * 64 gives 12 + 66 = 78, and 0.3 * 64 gives 19 + 1 = 20.
    const int code_r = (int)(0.2f * 64) + 66, code_s = (int)(0.3f * 64) + 1;
    // The key is a number in base 131, one digit per knob, with 17161 = 131 * 131. The null knob
    // in the middle adds 0, so the key is 78 * 17161 + 20 = 1338578.
    EXPECT_EQ(ktake_arrow_key(&r, nullptr, &s), code_r * 17161 + code_s);
    g_now += 999;
    EXPECT_NE(ktake_indicator(&r), 0.0f);
    g_now += 1;
    EXPECT_EQ(ktake_indicator(&r), 0.0f);
    // Both refusals happened at the same moment, so both arrows expire together.
    EXPECT_EQ(ktake_arrow_key(&r, nullptr, &s), 0);
}

TEST_F(KTake, KnobOnAnotherPageLosesThePreviousPosition) {
    knob_takeover r;
    ktake_reset(&r, 1);
    knob_phys ph{};
    ph.last_raw = -1;
    // Starts from the present count of movements, which other tests may already have raised.
    ph.snapshot = (int32_t)ktake_moves(1);
    float out = -1;
    // First movement ever: no previous position, scaled writes nothing.
    ktake_cc(1);
    kphys_cc(&ph, 1);
    EXPECT_EQ(ktake_knob(&r, KTAKE_SCALED, &ph, 64, 0, &out, 0.5f), 0);
    ktake_cc(1);
    kphys_cc(&ph, 1);
    EXPECT_EQ(ktake_knob(&r, KTAKE_SCALED, &ph, 76, 0, &out, 0.5f), 1);
    // The knob turned twice on another page in between.
    ktake_cc(1);
    // The count is now three ahead while this page's knob hears of one movement, so its last raw
    // position no longer tells where the knob came from and valid drops to 0.
    ktake_cc(1);
    ktake_cc(1);
    kphys_cc(&ph, 1);
    EXPECT_EQ(ph.valid.load(), 0);
    EXPECT_EQ(ktake_knob(&r, KTAKE_SCALED, &ph, 100, 0, &out, 0.5f), 0);
    // Nothing was written, yet the position is kept as the start for the next movement.
    EXPECT_FLOAT_EQ(r.last_pos, 100 / 127.0f);
    // Pickup needs the catch test without a previous position.
    knob_takeover p;
    ktake_reset(&p, 2);
    ph.valid.store(0);
    EXPECT_EQ(ktake_knob(&p, KTAKE_PICKUP, &ph, 10, 0, &out, 0.5f), 0);
    EXPECT_EQ(ph.last_raw, 10);
}

// A differing value soon after a write is not taken for a change made elsewhere. Once 400 ms have
// passed, a difference of 0.0005 is still ignored, while 0.9 against the written 0.5 ends the
// takeover and forgets the written value.
TEST_F(KTake, OutsideChangeRestartsOnlyAfter400ms) {
    knob_takeover r;
    ktake_reset(&r, 1);
    r.engaged = 1;
    EXPECT_EQ(ktake_outside(&r, 0.9f), 0); // nothing written yet
    ktake_wrote(&r, 0.5f);
    g_now += 399;
    EXPECT_EQ(ktake_outside(&r, 0.9f), 0);
    EXPECT_EQ(r.engaged, 1);
    g_now += 1;
    EXPECT_EQ(ktake_outside(&r, 0.5005f), 0);
    EXPECT_EQ(ktake_outside(&r, 0.9f), 1);
    EXPECT_EQ(r.engaged, 0);
    EXPECT_EQ(r.last_written, -1);
}

// ktake_index takes the raw position, the present entry and the number of entries, and gives the
// new entry or -1 for no change.
TEST_F(KTake, IndexOfAChoice) {
    knob_takeover r;
    ktake_reset(&r, 1);
    knob_phys ph{};
    ph.last_raw = -1;
    // Jump on 5 entries: raw 127 is the last one; the same again changes nothing.
    EXPECT_EQ(ktake_index(&r, KTAKE_JUMP, &ph, 127, 1, 5), 4);
    EXPECT_FLOAT_EQ(r.last_written, 1.0f);
    EXPECT_EQ(ktake_index(&r, KTAKE_JUMP, &ph, 127, 4, 5), -1);
    // Pickup: the entry changed elsewhere (after 400 ms) restarts the takeover.
    knob_takeover p;
    ktake_reset(&p, 2);
    knob_phys kp{};
    kp.last_raw = -1;
    EXPECT_EQ(ktake_index(&p, KTAKE_PICKUP, &kp, 64, 2, 5), -1); // same entry
    // Raw 64 of 127 lands on entry 2, already chosen: nothing changes, but the knob has caught the
    // value, so raw 100 can move on to entry 3 at once.
    EXPECT_EQ(p.engaged, 1);
    EXPECT_EQ(ktake_index(&p, KTAKE_PICKUP, &kp, 100, 2, 5), 3);
    g_now += 500;
    // Entry 0 is not the 3 written before, so the takeover restarts. Raw 30 rounds to entry 1,
    // still short of 0 on the way down.
    EXPECT_EQ(ktake_index(&p, KTAKE_PICKUP, &kp, 30, 0, 5), -1); // moved elsewhere: refused
    EXPECT_EQ(p.engaged, 0);
    EXPECT_NE(p.refused, 0.0f);
}

} // namespace
