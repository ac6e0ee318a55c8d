/*
 * Checks how a stored balance value folds a voice's stereo block toward one side, and how the
 * wheel and K3 change that value. The audio tests build a fake voice whose pointers lead to the
 * stored float and pass interleaved blocks to stereo_voice_block, which changes them in place.
 * What a voice had in its last block is kept in a table inside the module, so the order of blocks
 * within a test matters and each test starts with a reset. The knob tests send control changes and
 * read the recorded eq_set and knob lines.
 */
#include "sampling/stereo.h"
#include "screen/ktake.h"
#include "testenv.h"
#include "world.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

struct fake_voice {
    alignas(16) uint8_t voice[0xb00] = {};
    alignas(8) uint8_t instr[0x2400] = {};
    alignas(8) uint8_t params[0x2a00] = {};
    // Links voice to instr to params by address, so it must run on the object in its final place.
    // A copy made afterwards would still point into the old one.
    void init(float stored) {
        const uint64_t i = addr(instr), p = addr(params);
        memcpy(voice + stereo_off::voice_instr, &i, 8);
        memcpy(instr + stereo_off::instr_params, &p, 8);
        set(stored);
    }
    void set(float stored) { memcpy(params + stereo_off::param_value, &stored, 4); }
    // Marks the voice as already sounding. Such a voice ramps from its last value, while one not
    // yet started takes its value at once.
    void started() {
        const uint32_t one = 1;
        memcpy(voice + stereo_off::voice_started, &one, 4);
    }
    uint64_t id() const { return addr(voice); }
};

void block(float* f, int n) {
    // Left is 1 and right is 3 in each frame, so a result shows how much of the other side was
    // mixed in: 2 is half way.
    for (int k = 0; k < n; k++) f[2 * k] = 1.0f, f[2 * k + 1] = 3.0f;
}

struct Stereo : ::testing::Test {
    test_root root;
    void SetUp() override {
        lay_host();
        g_w = world{};
        stereo_reset_for_test(host().base);
        stereo_set_clock_for_test(test_now);
        ktake_set_clock(test_now);
    }
    void TearDown() override {
        stereo_set_clock_for_test(nullptr);
        ktake_set_clock(nullptr);
    }
};

TEST_F(Stereo, ControlAndStoredValueMapBothWays) {
    const struct {
        int c;
        float x;
    } cases[] = {{50, 0.0f}, {100, 0.5f}, {75, 0.25f}, {0, 0.51f}, {25, 0.755f}};
    // From 50 to 100 the stored value is (c - 50) / 100. Below 50 it runs from 0.51 up toward 1:
    // control 25 gives 0.51 + 0.49 / 2 = 0.755.
    for (const auto& c : cases) {
        EXPECT_NEAR(stereo_stored_of(c.c), c.x, 1e-6) << c.c;
        EXPECT_EQ(stereo_control_of(c.x), c.c) << c.c;
    }
    EXPECT_EQ(stereo_control_of(1.0f), 50); // 1 is the middle too
    // Values outside 0 to 1 fall back to the middle.
    EXPECT_EQ(stereo_control_of(1.5f), 50);
    EXPECT_EQ(stereo_control_of(-0.2f), 50);
    char t[16];
    const struct {
        int c;
        const char* text;
    } texts[] = {{0, "L Mono"}, {100, "R Mono"}, {50, "St"}, {30, "L20"}, {51, "R1"}};
    for (const auto& c : texts) {
        stereo_value_text(c.c, t, sizeof t);
        EXPECT_STREQ(t, c.text);
    }
}

TEST_F(Stereo, VoiceBlockFoldsTowardOneSide) {
    const struct {
        int control;
        // Only one side changes at a part setting. At 75 the left goes half way to the right, 1 +
        // 0.5 * 2 = 2, and the right stays 3.
        float l, r;
    } cases[] = {{0, 1.0f, 1.0f}, {100, 3.0f, 3.0f}, {75, 2.0f, 3.0f}, {25, 1.0f, 2.0f}};
    for (const auto& c : cases) {
        // The voice of each turn may lie at the same stack address, so the table is cleared to
        // keep an earlier turn's entry from being found.
        stereo_reset_for_test(host().base);
        fake_voice v;
        v.init(stereo_stored_of(c.control));
        float f[8];
        block(f, 4);
        EXPECT_EQ(stereo_voice_block(v.id(), f, 4), 1);
        for (int k = 0; k < 4; k++) {
            EXPECT_FLOAT_EQ(f[2 * k], c.l) << c.control;
            EXPECT_FLOAT_EQ(f[2 * k + 1], c.r) << c.control;
        }
    }
}

TEST_F(Stereo, MiddleValueClaimsNothingAndBadBlocksAreLeftAlone) {
    fake_voice v;
    v.init(0.0f);
    float f[8];
    block(f, 4);
    EXPECT_EQ(stereo_voice_block(v.id(), f, 4), 0);
    EXPECT_EQ(stereo_entry_of(v.id()), nullptr);
    EXPECT_FLOAT_EQ(f[0], 1.0f);
    // The value now asks for processing, so the refusals below come from the block length alone.
    // Neither 0 nor 65 frames may claim an entry.
    v.set(0.5f);
    EXPECT_EQ(stereo_voice_block(v.id(), f, 0), 0);
    EXPECT_EQ(stereo_voice_block(v.id(), f, 65), 0);
    EXPECT_EQ(stereo_entry_of(v.id()), nullptr);
}

TEST_F(Stereo, ChangeWhilePlayingRampsAndANewVoiceStartsAtItsValue) {
    fake_voice v;
    v.init(0.5f); // R Mono
    float f[8];
    block(f, 4);
    stereo_voice_block(v.id(), f, 4);
    v.started();
    v.set(0.0f); // to the middle: g goes 1 -> 0 over the block
    block(f, 4);
    stereo_voice_block(v.id(), f, 4);
    // The ramp reaches its target on the last frame: frame k has g = 1 - (k + 1) / 4, so the left
    // side is 2.5, 2, 1.5 and 1.
    const float g[4] = {0.75f, 0.5f, 0.25f, 0.0f};
    for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(f[2 * k], 1.0f + g[k] * 2.0f) << k;
    // The entry now holds 0: a block at 0 with a 0 start is left alone.
    block(f, 4);
    stereo_voice_block(v.id(), f, 4);
    EXPECT_FLOAT_EQ(f[0], 1.0f);
    // The same entry taken over by another instrument starts without a ramp.
    fake_voice w;
    w.init(0.25f);
    memcpy(v.voice + stereo_off::voice_instr, w.voice + stereo_off::voice_instr, 8);
    block(f, 4);
    stereo_voice_block(v.id(), f, 4);
    // Stored 0.25 means half way, so the first frame is already 1 + 0.5 * 2 = 2. A ramp from the
    // entry's old 0 would give 1.25 here.
    EXPECT_FLOAT_EQ(f[0], 2.0f);
}

TEST_F(Stereo, FullTableLeavesAFurtherVoiceUnprocessed) {
    // Each fake voice takes over 22 KB, so the array is static to keep it off the stack. Static
    // objects outlive a run of the test, hence the clearing loop.
    static fake_voice v[k_stereo_slots + 1];
    for (auto& x : v) x = fake_voice{}; // none started yet, whatever ran before
    float f[2];
    for (int i = 0; i < k_stereo_slots; i++) {
        v[i].init(0.5f);
        f[0] = 1, f[1] = 3;
        stereo_voice_block(v[i].id(), f, 1);
    }
    v[k_stereo_slots].init(0.5f);
    f[0] = 1, f[1] = 3;
    EXPECT_EQ(stereo_voice_block(v[k_stereo_slots].id(), f, 1), 0);
    EXPECT_FLOAT_EQ(f[0], 1.0f);
    // The dropped voice counts once, at its first block, and the label thread says so; further
    // blocks and drops wait for the next line, at most one per 10 s.
    log_clear();
    stereo_label_tick();
    EXPECT_NE(log_text().find("stereo: balance table full -- 1 voices played without Stereo\n"),
              std::string::npos)
        << log_text();
    // Once started, the dropped voice isn't counted again. With the two new voices below the total
    // becomes 1 + 2 = 3.
    v[k_stereo_slots].started();
    stereo_voice_block(v[k_stereo_slots].id(), f, 1);
    static fake_voice more[2];
    for (auto& m : more) {
        m = fake_voice{};
        m.init(0.5f);
        stereo_voice_block(m.id(), f, 1);
    }
    log_clear();
    // 9 s after the first line is too soon. The further second below brings it to 10 s, and the
    // line then gives the total so far.
    g_w.now += 9000;
    stereo_label_tick();
    EXPECT_EQ(log_text().find("stereo: balance table full"), std::string::npos);
    g_w.now += 1000;
    stereo_label_tick();
    EXPECT_NE(log_text().find("stereo: balance table full -- 3 voices played without Stereo\n"),
              std::string::npos)
        << log_text();
    log_clear();
    g_w.now += 20000;
    stereo_label_tick();
    EXPECT_EQ(log_text(), "") << "no new drop, no new line";
}

struct StereoKnob : Stereo {
    alignas(8) uint8_t smode[4096] = {};
    alignas(8) uint8_t instr[64] = {};
    alignas(8) uint8_t params[0x2a00] = {};
    void SetUp() override {
        Stereo::SetUp();
        // Set after Stereo::SetUp, which clears the whole world.
        g_w.smode = addr(smode);
        g_w.instr = addr(instr);
        g_w.params = addr(params);
        const uint32_t one = 1;
        memcpy(smode + stereo_off::smode_mode, &one, 4);
        g_w.focus_slot = 2;
    }
};

TEST_F(StereoKnob, WheelOnTheThirdStepsAndClamps) {
    EXPECT_EQ(stereo_ui_cc(100, 3, 1), 1);
    // Three steps up from the middle make 53, stored as 0.03. The fake eq_set_post only records
    // the value and params stays at 0, so the next step has to count from the pending 53.
    EXPECT_EQ(joined(), "eq_set 612 0.0300");
    clear_calls();
    g_w.now += 100;
    EXPECT_EQ(stereo_ui_cc(100, 127, 1), 1); // the pending 53 - 1
    EXPECT_EQ(joined(), "eq_set 612 0.0200");
    clear_calls();
    float x = 0.5f; // R Mono stored, pending gone
    memcpy(params + stereo_off::param_value, &x, 4);
    g_w.now += 1000;
    // The 1 with no recorded call shows that the wheel is still taken at the end of the range.
    EXPECT_EQ(stereo_ui_cc(100, 5, 1), 1); // clamped at 100: unchanged
    EXPECT_EQ(joined(), "");
    g_w.focus_slot = 1;
    EXPECT_EQ(stereo_ui_cc(100, 1, 1), 0);
    g_w.focus_slot = 2;
    g_w.dialog = 1;
    EXPECT_EQ(stereo_ui_cc(100, 1, 1), 0);
    g_w.dialog = 0;
    EXPECT_EQ(stereo_ui_cc(100, 1, 0), 0);
    EXPECT_EQ(stereo_ui_cc(17, 1, 1), 0);
}

TEST_F(StereoKnob, K3JumpsToTheKnobAndTheLabelShowsIt) {
    g_w.takeover = KTAKE_JUMP;
    EXPECT_EQ(stereo_ui_cc(18, 0, 1), 1);
    EXPECT_EQ(joined(), "eq_set 612 0.5100");
    clear_calls();
    stereo_ui_shift(1);
    stereo_label_tick();
    // params still holds 0, the middle, so "L Mono" comes from the value K3 has just sent.
    EXPECT_EQ(joined(), "knob 2 Stereo|L Mono|0.000");
    ASSERT_EQ(row_updates().size(), 1u);
    EXPECT_EQ(row_updates()[0].row, 51);
    stereo_ui_shift(0);
    stereo_label_tick();
    // The second tick must add nothing: the row is hidden once, which leaves two updates in all.
    stereo_label_tick();
    ASSERT_EQ(row_updates().size(), 2u);
    EXPECT_EQ(row_updates()[1].show, 0);
}

} // namespace
