/*
 * Drives the modal dialog through its public entry points and checks answers, consumed input, log
 * text and drawn pixels. A test fills a dialog_request, opens it with dialog_ask, feeds notes,
 * controls or shift changes, then reads the answers that record() collected. Drawing and the check
 * function run only when a test calls dialog_thread_pass, so a picture must be refreshed by a pass
 * before it is read. The dialog and the recording globals are shared by all tests, so the fixtures
 * reset them.
 */
#include "font_fixture.h"
#include "screen/dialog.h"
#include "screen/ktake.h"
#include "tracks/trksel.h"
#include "tracks/trksel_mod.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The request takes plain function pointers, which cannot capture, so the callbacks leave their
// results in globals.
std::vector<int> g_answers;
void record(int a) { g_answers.push_back(a); }
int g_check = 1;
int check() { return g_check; }

struct Dialog : ::testing::Test {
    test_root root;
    void SetUp() override {
        dialog_reset_for_test();
        g_answers.clear();
        g_check = 1;
    }
    void TearDown() override { dialog_reset_for_test(); }
};

dialog_request base_request() {
    // Value-initialised, so every field a test does not set is zero or null.
    dialog_request r{};
    r.title = "ERASE PAD";
    r.line1 = "Erase Pad A01?";
    r.b2_label = "Keep";
    r.b3_label = "Do It!";
    r.answer = record;
    return r;
}

TEST_F(Dialog, ButtonAnswersByRequestKind) {
    struct step {
        int note, velocity, shift;
    };
    // Each case lists its input steps and the exact answers expected; an empty list means the
    // dialog must still be open afterwards. With b2_toggles, B2 flips a choice instead of
    // answering: one press makes B3 answer 2, and a second press brings it back to 3.
    struct {
        const char* name;
        void (*setup)(dialog_request&);
        std::vector<step> steps;
        std::vector<int> answers;
    } cases[] = {
        {"B1 cancels", [](dialog_request&) {}, {{12, 100, 0}}, {1}},
        {"B2 answers 2", [](dialog_request&) {}, {{13, 100, 0}}, {2}},
        {"B3 answers 3", [](dialog_request&) {}, {{14, 100, 0}}, {3}},
        {"empty B2 does nothing", [](dialog_request& r) { r.b2_label = ""; }, {{13, 100, 0}}, {}},
        {"B3 disabled", [](dialog_request& r) { r.b3_disabled = 1; }, {{14, 100, 0}}, {}},
        {"B1 with Cancel hidden", [](dialog_request& r) { r.no_cancel = 1; }, {{12, 100, 0}}, {1}},
        {"SHIFT+B2 answers 4", [](dialog_request& r) { r.shift_b2_label = "All"; },
         {{49, 0, 1}, {13, 100, 0}}, {4}},
        {"empty SHIFT+B2 does nothing", [](dialog_request& r) { r.shift_b2_label = ""; },
         {{49, 0, 1}, {13, 100, 0}}, {}},
        {"toggle then B3 answers 2", [](dialog_request& r) { r.b2_toggles = 1; },
         {{13, 100, 0}, {13, 0, 0}, {14, 100, 0}}, {2}},
        {"toggle twice then B3 answers 3", [](dialog_request& r) { r.b2_toggles = 1; },
         {{13, 100, 0}, {13, 0, 0}, {13, 100, 0}, {13, 0, 0}, {14, 100, 0}}, {3}},
        {"hold-back: B3 works before a knob", [](dialog_request& r) { r.hold_back = 1; },
         {{14, 100, 0}}, {3}},
    };
    for (auto& c : cases) {
        // The framework runs SetUp once per test, not per case, so it is called again here to drop
        // the answers and any dialog the previous case left open.
        SetUp();
        dialog_request r = base_request();
        c.setup(r);
        ASSERT_EQ(dialog_ask(&r), 0) << c.name;
        for (auto& s : c.steps) {
            // Note 49 marks a shift step in the table; it goes to dialog_shift, and its velocity
            // is ignored.
            if (s.note == 49) {
                dialog_shift(s.shift);
                continue;
            }
            // A press is consumed even when its button is empty or disabled, so it cannot reach
            // the host behind the dialog.
            EXPECT_EQ(dialog_note(s.note, s.velocity), 1) << c.name;
        }
        EXPECT_EQ(g_answers, c.answers) << c.name;
        EXPECT_EQ(dialog_open(), c.answers.empty() ? 1 : 0) << c.name;
    }
}

TEST_F(Dialog, ShiftHeldAtOpenNeedsAReleaseFirst) {
    dialog_shift(1);
    dialog_request r = base_request();
    r.shift_b2_label = "All";
    // With plain B2 empty, only a shifted press can answer. The missing answer below therefore
    // shows that the shift held since before opening is not counted until it is released and
    // pressed again.
    r.b2_label = "";
    ASSERT_EQ(dialog_ask(&r), 0);
    dialog_note(13, 100);
    dialog_note(13, 0);
    EXPECT_TRUE(g_answers.empty());
    dialog_shift(0);
    dialog_shift(1);
    dialog_note(13, 100);
    EXPECT_EQ(g_answers, std::vector<int>{4});
}

TEST_F(Dialog, PressesAreConsumedAndOnlyTheirReleasesSwallowed) {
    EXPECT_EQ(dialog_note(43, 100), 0); // pressed before the dialog: goes to the host
    dialog_request r = base_request();
    r.pad_bank_passes = 1;
    ASSERT_EQ(dialog_ask(&r), 0);
    EXPECT_EQ(dialog_note(43, 0), 0);   // ...and so does its release
    EXPECT_EQ(dialog_note(7, 100), 1);  // any other button is taken
    EXPECT_EQ(dialog_note(7, 0), 1);
    EXPECT_EQ(dialog_note(35, 100), 0); // PAD BANK passes on request
    // Note 200 is not taken by the dialog, so it passes even while the dialog is open.
    EXPECT_EQ(dialog_note(200, 100), 0);
    // This press answers and closes the dialog, yet its release must still be swallowed, or the
    // host would see a release without a press. The second release has no press to match and
    // passes.
    EXPECT_EQ(dialog_note(14, 100), 1);
    EXPECT_EQ(dialog_open(), 0);
    EXPECT_EQ(dialog_note(14, 0), 1); // the answering press's release too
    EXPECT_EQ(dialog_note(14, 0), 0);
}

int g_knob_calls[6];
int g_knob_last[6];
// Indices 0-2 are the plain knobs and 3-5 the same knobs with shift. A value of -1 is a query for
// the current text, and count never goes below 0.
void knob(int k, int value, char* text, int size, int* count) {
    g_knob_calls[k]++;
    g_knob_last[k] = value;
    snprintf(text, (size_t)size, "%d", value);
    *count = value < 0 ? 0 : value;
}

TEST_F(Dialog, KnobsAndWheel) {
    memset(g_knob_calls, 0, sizeof g_knob_calls);
    dialog_request r = base_request();
    r.knob_label[1] = "Level";
    r.shift_knob_label[1] = "Fine";
    r.knob_fn = knob;
    // This is a flag, not a knob index: here the wheel drives knob 1, and in the pad bank test the
    // same value drives knob 0, in each case the knob that has a label.
    r.wheel_adjusts_knob = 1;
    ASSERT_EQ(dialog_ask(&r), 0);
    EXPECT_EQ(g_knob_calls[1], 1); // first query at open
    EXPECT_EQ(g_knob_last[1], -1);
    EXPECT_EQ(g_knob_calls[4], 1);
    // Controls 16-18 map to knobs 0-2, and shift adds 3, so 17 with shift reaches knob 4. Wheel
    // steps arrive as codes, not positions: 10 becomes 200 and 70 becomes 201. Knob -1 means the
    // input is consumed but no callback runs, as for 16 and 18, which have no label.
    struct {
        int cc, value, shift, knob, expect_value;
    } cases[] = {
        {17, 90, 0, 1, 90},   {17, 30, 1, 4, 30},  {100, 10, 0, 1, 200},
        {100, 70, 0, 1, 201}, {16, 5, 0, -1, 0},   {18, 5, 0, -1, 0},
    };
    for (auto& c : cases) {
        int before[6];
        memcpy(before, g_knob_calls, sizeof before);
        EXPECT_EQ(dialog_cc(c.cc, c.value, c.shift), 1) << c.cc;
        // All six counters are compared, so a callback for the wrong knob fails as well as a
        // missing one.
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(g_knob_calls[k] - before[k], k == c.knob ? 1 : 0) << c.cc << " knob " << k;
        if (c.knob >= 0) {
            EXPECT_EQ(g_knob_last[c.knob], c.expect_value);
        }
    }
    EXPECT_EQ(dialog_cc(20, 5, 0), 0); // the fader is not the dialog's
    dialog_note(12, 100);
    EXPECT_EQ(dialog_cc(17, 5, 0), 0); // nothing taken once closed
}

TEST_F(Dialog, SecondAskIsRefusedAndTitlesAreCut) {
    dialog_request r = base_request();
    // One character more than the dialog keeps: 40 go in and 39 appear in both log lines.
    std::string forty(40, 'T');
    r.title = forty.c_str();
    ASSERT_EQ(dialog_ask(&r), 0);
    dialog_request other = base_request();
    other.title = "OTHER";
    EXPECT_EQ(dialog_ask(&other), -1);
    std::string cut(39, 'T');
    EXPECT_NE(log_text().find("dialog: \"" + cut + "\" open\n"), std::string::npos);
    EXPECT_NE(log_text().find("dialog: \"OTHER\" not asked, \"" + cut + "\" is open\n"),
              std::string::npos);
}

// Checks that testing for an open dialog and opening one happen as a single step. Any of the eight
// threads may win, so only the number of successes is compared.
TEST_F(Dialog, AsksFromManyThreadsOpenOnlyOne) {
    std::atomic<int> opened{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            dialog_request r = base_request();
            if (dialog_ask(&r) == 0) opened++;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(opened.load(), 1);
}

TEST_F(Dialog, CheckFunctionClosesWithCancelAndTheCallbackRunsOnce) {
    dialog_request r = base_request();
    r.check = check;
    ASSERT_EQ(dialog_ask(&r), 0);
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 1);
    g_check = 0;
    dialog_thread_pass();
    // The second pass finds the dialog already closed and must not deliver the cancel answer
    // again.
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 0);
    EXPECT_EQ(g_answers, std::vector<int>{1});
    EXPECT_NE(log_text().find("dialog: \"ERASE PAD\" closed by a screen change\n"),
              std::string::npos);
    EXPECT_NE(log_text().find("dialog: \"ERASE PAD\" answer 1\n"), std::string::npos);
    dialog_note(12, 100); // a late button press has no dialog to answer
    EXPECT_EQ(g_answers, std::vector<int>{1});
}

TEST_F(Dialog, PictureHasItsFrameAndSeparator) {
    dialog_request r = base_request();
    ASSERT_EQ(dialog_ask(&r), 0);
    dialog_thread_pass();
    const uint32_t* p = dialog_picture();
    // The picture is row by row, 320 pixels wide, so (6, 47) is element 47 * 320 + 6 = 15046. The
    // last point checked, x = 3, lies left of the frame and must stay blank.
    auto at = [&](int x, int y) { return p[y * 320 + x]; };
    EXPECT_EQ(at(6, 47), 0xffffffu);
    EXPECT_EQ(at(313, 192), 0xffffffu);
    EXPECT_EQ(at(6, 120), 0xffffffu);
    EXPECT_EQ(at(30, 100), 0xffffffu);
    EXPECT_EQ(at(289, 100), 0xffffffu);
    EXPECT_EQ(at(3, 120), 0u);
}

int64_t g_now_ms = 500000;
int64_t fixed_now() { return g_now_ms; }

// The page hands three takeover records over: the drawing pass asks for the arrows of all three,
// draws the refused knob's arrow, and the dialog still answers its buttons.
TEST_F(Dialog, TakeoverRecordsDrawTheirArrowsAndTheDialogAnswers) {
    ktake_set_clock(fixed_now);
    knob_takeover rec[3] = {};
    for (auto& k : rec) k.last_pos = k.scaled = k.last_written = -1;
    rec[1].refused = 0.5f; // the parameter is above the knob: an arrow shows for a second
    rec[1].refused_ms = g_now_ms;
    knob_takeover* recs[3] = {&rec[0], &rec[1], &rec[2]};
    dialog_request r = base_request();
    r.knob_label[1] = "Level";
    r.knob_fn = knob;
    r.takeover = recs;
    ASSERT_EQ(dialog_ask(&r), 0);
    dialog_thread_pass();
    // Copied, because the next pass may draw over the same picture and the two states are compared
    // afterwards.
    const std::vector<uint32_t> with(dialog_picture(), dialog_picture() + 320 * 236);
    g_now_ms += 1500; // the refusal is old now: no arrow, and the pass redraws
    dialog_thread_pass();
    const std::vector<uint32_t> without(dialog_picture(), dialog_picture() + 320 * 236);
    int changed = 0;
    for (size_t i = 0; i < with.size(); i++) changed += with[i] != without[i];
    EXPECT_GT(changed, 4) << "the arrow of knob 2 is drawn, then gone";
    dialog_note(13, 100);
    dialog_note(13, 0);
    EXPECT_EQ(g_answers, std::vector<int>{2});
    // The clock is global to the takeover code, so it is put back for later tests.
    ktake_set_clock(nullptr);
}

// The labels as drawn, with the host's font open.
struct DialogText : Font {
    test_root root;
    void SetUp() override {
        dialog_reset_for_test();
        g_answers.clear();
        g_check = 1;
    }
    void TearDown() override { dialog_reset_for_test(); }
    // Pixels of a colour family in a box of the last picture (rows 10-29: the button labels).
    static int lit(int x0, int x1, bool blue = false) {
        const uint32_t* p = dialog_picture();
        int n = 0;
        for (int y = 10; y < 30; y++)
            for (int x = x0; x < x1; x++) {
                const uint32_t c = p[y * 320 + x];
                if (!c) continue;
                if (!blue || (c & 0xff) > ((c >> 16) & 0xff)) n++;
            }
        return n;
    }
    static int cancel() { return lit(20, 110); }
    static int b2() { return lit(130, 190); }
    static int b3(bool blue = false) { return lit(210, 300, blue); }
};

// This concerns what is drawn; the button table has B3 answering under hold_back with no knob
// turned.
TEST_F(DialogText, HoldBackHidesCancelAndB3UntilAKnobTurns) {
    memset(g_knob_calls, 0, sizeof g_knob_calls);
    dialog_request r = base_request();
    r.hold_back = 1;
    r.knob_label[0] = "Level";
    r.knob_fn = knob;
    ASSERT_EQ(dialog_ask(&r), 0);
    dialog_thread_pass();
    EXPECT_EQ(cancel(), 0);
    EXPECT_EQ(b3(), 0);
    EXPECT_GT(b2(), 10) << "B2 shows from the start";
    // A wheel step that adjusts nothing and a knob without a label keep them hidden.
    EXPECT_EQ(dialog_cc(100, 1, 0), 1);
    EXPECT_EQ(dialog_cc(17, 40, 0), 1);
    dialog_thread_pass();
    EXPECT_EQ(cancel(), 0);
    EXPECT_EQ(b3(), 0);
    // Knob 0 is the one with a label, so this turn is the first that counts and reveals both
    // buttons.
    EXPECT_EQ(dialog_cc(16, 40, 0), 1);
    dialog_thread_pass();
    EXPECT_GT(cancel(), 10);
    EXPECT_GT(b3(), 10);
    dialog_note(14, 100);
    EXPECT_EQ(g_answers, std::vector<int>{3});
}

TEST_F(DialogText, AnEmptyB3LabelDisablesB3AndANewOneBringsItBack) {
    dialog_request r = base_request();
    ASSERT_EQ(dialog_ask(&r), 0);
    dialog_thread_pass();
    EXPECT_GT(b3(), 10);
    EXPECT_EQ(b3(true), 0) << "not highlighted";
    // The new label only shows in the picture after the next pass.
    dialog_set(nullptr, "", 0);
    dialog_thread_pass();
    EXPECT_EQ(b3(), 0);
    // The disabled button still consumes its press but gives no answer, and the dialog stays open.
    EXPECT_EQ(dialog_note(14, 100), 1);
    dialog_note(14, 0);
    EXPECT_TRUE(g_answers.empty());
    EXPECT_EQ(dialog_open(), 1);
    dialog_set(nullptr, "Go", 1);
    dialog_thread_pass();
    EXPECT_GT(b3(true), 10) << "highlighted";
    dialog_note(14, 100);
    EXPECT_EQ(g_answers, std::vector<int>{3});
}

// PAD BANK held (as track selection knows it from the host's pad-bank object and the press): the
// wheel is the track picker's, so it steps no dialog knob; released, it steps the knob again.
TEST_F(Dialog, TheWheelStepsNoKnobWhilePadBankIsHeld) {
    memset(g_knob_calls, 0, sizeof g_knob_calls);
    trksel_reset_for_test();
    // Static, because track selection is handed the raw address and may read it after this scope's
    // locals would be gone.
    alignas(8) static uint8_t padbank[512];
    memset(padbank, 0, sizeof padbank);
    padbank[176] = 1; // the host's held flag
    trksel_pb_hook((uint64_t)padbank);
    dialog_request r = base_request();
    r.knob_label[0] = "Level";
    r.knob_fn = knob;
    r.wheel_adjusts_knob = 1;
    ASSERT_EQ(dialog_ask(&r), 0);
    // Opening already queried the knob once, so later counts are measured from here rather than
    // from zero.
    const int at_open = g_knob_calls[0];
    trksel_note(35, 100);
    ASSERT_EQ(trksel_held(), 1);
    EXPECT_EQ(dialog_cc(100, 1, 0), 1) << "consumed all the same";
    EXPECT_EQ(g_knob_calls[0], at_open);
    // The release alone ends the hold, although the flag in the buffer is still 1.
    trksel_note(35, 0);
    ASSERT_EQ(trksel_held(), 0);
    EXPECT_EQ(dialog_cc(100, 1, 0), 1);
    EXPECT_EQ(g_knob_calls[0], at_open + 1);
    EXPECT_EQ(g_knob_last[0], 200);
    // The fixture resets only the dialog, so the pad bank state is cleared here to keep it out of
    // later tests.
    trksel_reset_for_test();
}

} // namespace
