// The pitch detector on generated tones: fed through the ring as a tap would, one 50 ms block
// per step.
#include "sampling/pcmtap.h"
#include "sampling/tuner.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace {

struct Detect : ::testing::Test {
    double phase = 0;
    std::mt19937 rng{7};
    void SetUp() override {
        pcmtap_reset_for_test();
        tuner_reset_for_test();
        tuner_tap_set(1);
    }
    void TearDown() override { pcmtap_reset_for_test(); }
    // Appends n samples of a sine (amplitude a), continuing its phase.
    void tone(double hz, int n, double a = 0.5) {
        tuner_tap_state& t = tuner_taps();
        uint32_t w = t.written.load();
        for (int i = 0; i < n; i++, w++) {
            t.ring[w & k_tuner_ring_mask].store((float)(a * std::sin(phase)));
            phase += 2 * M_PI * hz / 44100.0;
        }
        t.written.store(w);
    }
    void noise(int n, double a) {
        std::uniform_real_distribution<double> u(-a, a);
        tuner_tap_state& t = tuner_taps();
        uint32_t w = t.written.load();
        for (int i = 0; i < n; i++, w++) t.ring[w & k_tuner_ring_mask].store((float)u(rng));
        t.written.store(w);
    }
    // One 50 ms block, or (whole) a block the length of the window, so that the step sees
    // only the new tone.
    tuner_reading step_tone(double hz, double a = 0.5, bool whole = false) {
        tone(hz, whole ? (int)k_tuner_window : 2205, a);
        tuner_detect_step();
        tuner_reading r;
        tuner_read(&r);
        return r;
    }
    // Enough samples for the first window, then steps until the reading settles.
    tuner_reading settle(double hz, double a = 0.5) {
        tone(hz, 3529, a);
        tuner_reading r{};
        for (int i = 0; i < 4; i++) r = step_tone(hz, a);
        return r;
    }
};

TEST_F(Detect, SteadyA440) {
    const tuner_reading r = settle(440.0);
    ASSERT_EQ(r.valid, 1);
    EXPECT_STREQ(k_tuner_note_names[r.note], "A");
    EXPECT_EQ(r.octave, 4); // the page shows octave - 1: "A3"
    EXPECT_NEAR(r.hz, 440.0, 0.5);
    EXPECT_LE(std::fabs(r.cents), 3.0f);
    EXPECT_NEAR(r.level, 10 * std::log10(0.125), 1.0);
}

// Tones across the range, some off pitch: the note and the cents follow the frequency.
TEST_F(Detect, NotesAndCentsAcrossTheRange) {
    struct tcase {
        double hz;
        const char* note;
        int octave;
    } cases[] = {
        {41.2035, "E", 1},  {82.4069, "E", 2},  {110.0, "A", 2},    {196.0, "G", 3},
        {261.626, "C", 4},  {329.628, "E", 4},  {450.0, "A", 4},    {622.254, "D#", 5},
        {880.0, "A", 5},    {1000.0, "B", 5},   {1396.91, "F", 6},
    };
    for (const tcase& c : cases) {
        SetUp();
        const tuner_reading r = settle(c.hz);
        const double n = 69 + 12 * std::log2(c.hz / 440.0);
        const double cents = (n - std::lround(n)) * 100;
        ASSERT_EQ(r.valid, 1) << c.hz;
        EXPECT_STREQ(k_tuner_note_names[r.note], c.note) << c.hz;
        EXPECT_EQ(r.octave, c.octave) << c.hz;
        EXPECT_NEAR(r.cents, cents, 3.0) << c.hz;
        EXPECT_NEAR(r.hz, c.hz, c.hz * 0.002) << c.hz;
    }
}

TEST_F(Detect, OutOfRangeTonesAreNeverShown) {
    // 27.5-29 Hz lie in the shown range, but their period is longer than the lags searched: a
    // dip still falling at the last lag is no pitch, not 29.96 Hz "A#".
    for (double hz : {20.0, 27.5, 28.0, 29.0, 2000.0, 3000.0}) {
        SetUp();
        tone(hz, 3529);
        for (int i = 0; i < 6; i++) EXPECT_EQ(step_tone(hz).valid, 0) << hz;
    }
}

TEST_F(Detect, SilenceAndNoiseGiveNoNote) {
    tone(440, 3529, 0.0);
    for (int i = 0; i < 4; i++) {
        const tuner_reading r = step_tone(440, 0.0);
        EXPECT_EQ(r.valid, 0);
        EXPECT_EQ(r.level, -120.0f);
    }
    for (int i = 0; i < 6; i++) {
        noise(2205, 0.5);
        tuner_detect_step();
        tuner_reading r;
        tuner_read(&r);
        EXPECT_EQ(r.valid, 0) << "noise step " << i;
        EXPECT_GT(r.level, -50.0f);
    }
    // A tone too quiet for the gate.
    for (int i = 0; i < 4; i++) EXPECT_EQ(step_tone(440, 0.002).valid, 0);
}

TEST_F(Detect, ANewNoteNeedsTwoStepsInARow) {
    ASSERT_EQ(settle(440.0).note, 9);
    // One outlier step changes only the level.
    tuner_reading r = step_tone(466.164, 0.25, true);
    EXPECT_EQ(r.note, 9);
    EXPECT_NEAR(r.hz, 440.0, 1.0);
    EXPECT_NEAR(r.level, 10 * std::log10(0.25 * 0.25 / 2), 1.0);
    r = step_tone(440.0, 0.5, true);
    EXPECT_EQ(r.note, 9);
    // Two agreeing steps move it.
    EXPECT_EQ(step_tone(466.164, 0.5, true).note, 9);
    r = step_tone(466.164, 0.5, true);
    EXPECT_EQ(r.valid, 1);
    EXPECT_STREQ(k_tuner_note_names[r.note], "A#");
    EXPECT_NEAR(r.hz, 466.164, 1.0);
}

TEST_F(Detect, SilenceHoldsTwoStepsAndClearsOnTheThird) {
    ASSERT_EQ(settle(440.0).valid, 1);
    tuner_reading r = step_tone(440, 0.0, true);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.level, -120.0f) << "the held note carries the new level";
    EXPECT_EQ(step_tone(440, 0.0, true).valid, 1);
    r = step_tone(440, 0.0, true);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.level, -120.0f);
}

TEST_F(Detect, AChangeOfKindWaitsForAFreshWindow) {
    ASSERT_EQ(settle(440.0).valid, 1);
    tuner_tap_set(3);
    tuner_reading r = step_tone(440.0);
    EXPECT_EQ(r.valid, 0) << "2205 samples after the change are not a window yet";
    r = step_tone(440.0);
    EXPECT_EQ(r.valid, 1);
    tuner_tap_set(0);
    tuner_read(&r);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.level, -120.0f);
}

TEST_F(Detect, NoNewSamplesIsAnEmptyStep) {
    ASSERT_EQ(settle(440.0).valid, 1);
    // The same counter twice: nothing new, an empty step.
    tuner_detect_step();
    tuner_reading r;
    tuner_read(&r);
    EXPECT_EQ(r.level, -120.0f);
}

} // namespace
