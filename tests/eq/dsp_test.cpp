// The EQ's mappings, its crossover design and real sines through the band split.
#include "effects/eq.h"
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Known pairs of numbers pin the EQ's mappings and filter coefficients, and sines, an impulse and
// a constant run through eq_run_channel to show how the bands behave together. sine_gain_db is the
// shared measure: it designs a crossover, runs it block by block and compares the energy going out
// with the energy going in. A crossover goes through eq_reset, then eq_design, then
// eq_run_channel, and its state carries over from block to block. Frequencies are passed as
// fractions of a 44100 Hz rate, gains in the order low, mid, high.
TEST(EqMapping, KnobAndValueTurnIntoEachOtherWithTheCentres) {
    // (control, parameter value, knob position)
    const struct {
        // Control 4 is stored half a turn away from its knob: knob 0.75 is value 0.25, and value 0
        // is the knob's centre.
        int control;
        float value, knob;
    } cases[] = {
        {0, 0.375f, 0.5f}, {1, 0.0f, 0.0f}, {2, 1.0f, 1.0f}, {0, 0.1875f, 0.25f},
        {3, 0.047244094f, 0.5f}, {3, 0.0f, 0.0f}, {3, 1.0f, 1.0f},
        {4, 0.0f, 0.5f}, {4, 0.5f, 0.0f}, {4, 0.25f, 0.75f}, {4, 0.75f, 0.25f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(eq_knob_from_value(c.control, c.value), c.knob, 1e-6) << c.control << " " << c.value;
        EXPECT_NEAR(eq_value_from_knob(c.control, c.knob), c.value, 1e-6) << c.control << " " << c.knob;
    }
    for (int control = 0; control < 5; control++)
        for (float k = 0.0f; k <= 1.0f; k += 0.01f)
            EXPECT_NEAR(eq_knob_from_value(control, eq_value_from_knob(control, k)), k, 2e-6);
}

TEST(EqMapping, GainsAndFrequencies) {
    EXPECT_FLOAT_EQ(eq_gain_from_knob(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(eq_gain_from_knob(0.25f), 0.25f);
    EXPECT_FLOAT_EQ(eq_gain_from_knob(0.5f), 1.0f);
    // The upper half is linear in decibels: 0.75 gives 10^(3/20) = 1.41254 and a full turn
    // 10^(6/20) = 1.9953.
    EXPECT_NEAR(eq_gain_from_knob(0.75f), 1.41254, 1e-5);
    EXPECT_NEAR(eq_gain_from_knob(1.0f), 1.9953, 1e-4);
    // Equal turns multiply by equal factors: 40 to 200 and 200 to 1000 are both a factor of 5.
    EXPECT_NEAR(eq_freq_from_knob(3, 0.0f), 40.0, 1e-3);
    EXPECT_NEAR(eq_freq_from_knob(3, 0.5f), 200.0, 1e-2);
    EXPECT_NEAR(eq_freq_from_knob(3, 1.0f), 1000.0, 1e-1);
    EXPECT_NEAR(eq_freq_from_knob(4, 0.5f), 3000.0, 1e-1);
    EXPECT_NEAR(eq_freq_from_knob(2, 1.0f), 15000.0, 1.0);
}

TEST(EqMapping, GarbageParametersStayInRange) {
    // NaN compares false with everything, so a clamp made of two comparisons can let it through;
    // the range checks below fail on it for the same reason.
    const float bad[] = {NAN, -INFINITY, INFINITY, -3.0f, 7.0f};
    for (float v : bad)
        for (int control = 0; control < 5; control++) {
            const float k = eq_knob_from_value(control, v);
            EXPECT_TRUE(k >= 0.0f && k <= 1.0f) << v;
            const float g = eq_gain_from_knob(eq_value_from_knob(control, v));
            EXPECT_TRUE(std::isfinite(g) && g >= 0.0f && g <= 2.0f) << v;
            const float f = eq_freq_from_knob(control, v);
            EXPECT_TRUE(f >= 40.0f && f <= 15000.0f) << v;
        }
}

TEST(EqDesign, CoefficientsAtTheKnobCentres) {
    eq_crossover x;
    // eq_design skips a frequency that has not changed, so the struct needs a defined start before
    // the first design.
    eq_reset(&x);
    eq_design(&x, 200.0f / 44100.0f, 3000.0f / 44100.0f);
    // The expected number is (t - 1) / (t + 1) with t = tan(pi * 200 / 44100) = 0.01425.
    EXPECT_NEAR(x.l0.c, -0.97190, 5e-6);
    EXPECT_NEAR(x.l1.a1, -1.98174, 5e-6);
    EXPECT_NEAR(x.l1.a2, 0.98255, 5e-6);
    EXPECT_NEAR(x.l2.a1, -1.95415, 5e-6);
    EXPECT_NEAR(x.l2.a2, 0.95494, 5e-6);
    EXPECT_NEAR(x.h0.c, -0.64335, 5e-6);
    EXPECT_NEAR(x.h1.a1, -1.61340, 5e-6);
    EXPECT_NEAR(x.h1.a2, 0.77290, 5e-6);
    EXPECT_NEAR(x.h2.a1, -1.36298, 5e-6);
    EXPECT_NEAR(x.h2.a2, 0.49772, 5e-6);
    EXPECT_EQ(x.c0.c, x.l0.c);
    EXPECT_EQ(x.c1.a1, x.l1.a1);
    EXPECT_EQ(x.c1.a2, x.l1.a2);
    // Only a changed frequency is designed again: a state in the unchanged crossover survives.
    x.h1.s1[0] = 0.25f;
    eq_design(&x, 250.0f / 44100.0f, 3000.0f / 44100.0f);
    EXPECT_EQ(x.h1.s1[0], 0.25f);
    EXPECT_NE(x.l0.c, -0.97190f);
}

// Steady-state gain (dB) of a sine at f through the split with fixed gains, in 64-frame blocks.
double sine_gain_db(const float gains[3], float low_hz, float high_hz, double f) {
    eq_crossover x;
    eq_reset(&x);
    eq_design(&x, low_hz / 44100.0f, high_hz / 44100.0f);
    // 400 blocks of 64 frames are 25600 frames, about 0.58 s; the first half is left out of the
    // sums so that the filter's settling does not count.
    const int blocks = 400, n = 64;
    double in_e = 0, out_e = 0;
    float buf[n];
    for (int b = 0; b < blocks; b++) {
        // The phase runs on from block to block through b * n + k; a restart in each block would
        // add clicks at other frequencies.
        for (int k = 0; k < n; k++) buf[k] = (float)(0.5 * sin(2 * M_PI * f * (b * n + k) / 44100.0));
        float in[n];
        // eq_run_channel works in place, so the input has to be kept for the energy sum.
        memcpy(in, buf, sizeof in);
        eq_run_channel(&x, 0, buf, 1, n, gains, gains);
        eq_tidy(&x);
        if (b >= blocks / 2)
            for (int k = 0; k < n; k++) {
                in_e += (double)in[k] * in[k];
                out_e += (double)buf[k] * buf[k];
            }
    }
    // These are energies, hence the factor 10 and not 20.
    return 10 * log10(out_e / in_e);
}

TEST(EqFilter, FlatWithUnityGainsAtEveryFrequency) {
    const float unity[3] = {1, 1, 1};
    for (double f : {30.0, 100.0, 200.0, 500.0, 775.0, 3000.0, 8000.0, 15000.0, 19000.0})
        EXPECT_NEAR(sine_gain_db(unity, 200.0f, 3000.0f, f), 0.0, 0.02) << f;
    // With both crossovers at 1000 Hz the mid band has no width left, and the sum still has to be
    // flat.
    for (double f : {60.0, 1000.0, 12000.0})
        EXPECT_NEAR(sine_gain_db(unity, 1000.0f, 1000.0f, f), 0.0, 0.02) << f;
}

TEST(EqFilter, BandCentresTakeTheirBandsGain) {
    // gains (low, mid, high), frequency, expected dB
    const struct {
        float g[3];
        // A negative tol turns db into an upper limit, for killed bands whose exact depth does not
        // matter.
        double f, db, tol;
    } cases[] = {
        {{0.0f, 1.0f, 1.0f}, 50.0, -45.0, -1},        // low killed: far below
        {{1.9953f, 1.0f, 1.0f}, 50.0, 6.0, 0.1},
        {{1.0f, 0.0f, 1.0f}, 775.0, -30.0, -1},
        {{1.0f, 0.5f, 1.0f}, 775.0, -6.02, 0.15},
        {{1.0f, 1.0f, 1.9953f}, 12000.0, 6.0, 0.1},
        {{1.0f, 1.0f, 0.0f}, 12000.0, -40.0, -1},
        {{0.0f, 0.0f, 1.0f}, 12000.0, 0.0, 0.1},       // the other bands do not touch it
        {{1.0f, 0.0f, 0.0f}, 50.0, 0.0, 0.1},
    };
    for (const auto& c : cases) {
        const double db = sine_gain_db(c.g, 200.0f, 3000.0f, c.f);
        if (c.tol < 0) EXPECT_LT(db, c.db) << c.f;
        else EXPECT_NEAR(db, c.db, c.tol) << c.f;
        // The page's curve is the same filter.
        const double curve = 20 * log10(eq_response(c.g, 200.0f, 3000.0f, c.f) + 1e-12);
        // The curve is held against the measured gain and not the table's figure, which ties what
        // the page draws to the sound within 0.05 dB.
        if (c.tol < 0) EXPECT_LT(curve, c.db) << c.f;
        else EXPECT_NEAR(curve, db, 0.05) << c.f;
    }
    // At a crossover the two neighbours are 3 dB down each and sum flat.
    const float low_only[3] = {1, 0, 0};
    EXPECT_NEAR(sine_gain_db(low_only, 200.0f, 3000.0f, 200.0), -3.01, 0.2);
}

TEST(EqFilter, DecayLeavesNoDenormalsAndNaNInputRecovers) {
    eq_crossover x;
    eq_reset(&x);
    eq_design(&x, 40.0f / 44100.0f, 600.0f / 44100.0f);
    const float g[3] = {1.5f, 0.7f, 1.2f};
    float buf[64];
    for (int k = 0; k < 64; k++) buf[k] = k == 0 ? 1.0f : 0.0f;
    eq_run_channel(&x, 0, buf, 1, 64, g, g);
    // After one impulse, 4000 silent blocks are 256000 frames, nearly 6 s of decay.
    for (int b = 0; b < 4000; b++) {
        for (float& v : buf) v = 0.0f;
        eq_run_channel(&x, 0, buf, 1, 64, g, g);
        eq_tidy(&x);
        // Float denormals begin below about 1.2e-38; the tail has to become exactly zero well
        // before that.
        for (float v : buf) ASSERT_TRUE(v == 0.0f || std::fabs(v) >= 1e-30f) << b;
    }
    for (float& v : buf) v = NAN;
    eq_run_channel(&x, 0, buf, 1, 64, g, g);
    // A NaN kept in a recursive filter's state would feed each later sample, so the tidy-up
    // between blocks has to remove it.
    eq_tidy(&x);
    for (int k = 0; k < 64; k++) buf[k] = 0.25f;
    eq_run_channel(&x, 0, buf, 1, 64, g, g);
    for (float v : buf) EXPECT_TRUE(std::isfinite(v));
}

TEST(EqFilter, GainsRampLinearlyOverTheBlock) {
    // DC through the split is the low band alone: the output follows the low gain's ramp.
    eq_crossover x;
    eq_reset(&x);
    eq_design(&x, 200.0f / 44100.0f, 3000.0f / 44100.0f);
    const float one[3] = {1, 1, 1};
    float buf[64];
    for (int b = 0; b < 200; b++) {
        for (float& v : buf) v = 1.0f;
        eq_run_channel(&x, 0, buf, 1, 64, one, one);
    }
    const float from[3] = {1, 1, 1}, to[3] = {0, 1, 1};
    for (float& v : buf) v = 1.0f;
    eq_run_channel(&x, 0, buf, 1, 64, from, to);
    // The ramp already moves on the first sample, 1 - 1/64 = 0.984, and reaches the target gain 0
    // on the last one.
    for (int k = 0; k < 64; k++) EXPECT_NEAR(buf[k], 1.0f - (k + 1) / 64.0f, 2e-3) << k;
}

} // namespace
