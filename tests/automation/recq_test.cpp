// Record Quantize: the snap rule's grid, window, swing and strength, the redirects while the zoom
// holds the host grid, the record-grid list and the REC QUANTIZE question with its apply job.
#include "core/records.h"
#include "stepedit/recq.h"
#include "standin.h"
#include "testenv.h"
#include "world.h"

#include <gtest/gtest.h>

namespace {

int g_user = -1, g_hide = 0, g_dialogs = 0, g_open = 0;
uint64_t g_holder = 0;
std::string g_right;
dialog_request g_req;
std::vector<uint32_t> g_grid_sets;
int64_t g_now = 100000;

} // namespace

extern "C" int stepscr_tc_user() { return g_user; }
extern "C" uint64_t stepscr_tc_holder() { return g_holder; }
extern "C" int stepscr_tc_ours(int tc) { return tc == 9 ? 1 : 0; }
extern "C" int stepscr_tc_set_user(int) { return 0; }
extern "C" int settings_hide_triplets() { return g_hide; }
// A test's answer goes through the dialog, which closes before the module hears it.
static void answer_open_question(int a) { standin_dialog_answer(a); }
// g_open is another module's question.
extern "C" int dialog_ask(const dialog_request* r) {
    standin_dialog_hold_other(g_open);
    if (standin_dialog_ask(r) != 0) return -1;
    g_dialogs++;
    g_req = *r;
    g_req.answer = answer_open_question;
    g_right = r->right_title;
    return 0;
}
extern "C" int dialog_open() {
    standin_dialog_hold_other(g_open);
    return standin_dialog_open();
}
extern "C" void dialog_set(const char* right, const char* b3, int) {
    if (right) g_right = right;
    EXPECT_EQ(b3, nullptr);
}

namespace {

int g_popups;
uint64_t f_popup(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return ++g_popups;
}
void f_grid_set(uint64_t at, uint32_t index) {
    g_grid_sets.push_back(index);
    put32(at - 8 + 36, index);
}

struct Recq : ::testing::Test {
    test_root root;
    uint64_t tc = 0, holder = 0;
    void SetUp() override {
        world_setup();
        fakehost_fn(W().h, recq_off::grid_set, f_grid_set);
        fakehost_fn(W().h, recq_off::popup, f_popup);
        g_popups = 0;
        recq_test_set(W().h.base, 1, nullptr, nullptr);
        recq_test_clock([] { return g_now; });
        const uint64_t grid = W().block(2400);
        tc = W().block(1000);
        holder = W().block(256);
        put64(W().ctl + 600, grid);
        put64(grid + 2376, tc);
        put64(tc + 992, holder);
        put32(tc + 120, 1); // TC on
        putf(tc + 472, 100);
        putf(tc + 560, 100);
        put32(holder + 36, 9); // the zoom's 1/64 in the host
        putf(holder + 208, 64);
        g_user = -1;
        g_holder = 0;
        g_hide = g_dialogs = g_open = 0;
        standin_dialog_reset();
        g_grid_sets.clear();
    }
    void TearDown() override {
        recq_test_clock(nullptr);
        recq_test_set(0, 0, nullptr, nullptr);
        world_teardown();
    }
};

TEST_F(Recq, RecordingSnapsToTheUserGridWhileTheZoomHoldsTheHostGrid) {
    g_user = 5; // 1/16
    g_holder = holder;
    int64_t t = 130;
    recq_rec_snap(tc, &t);
    EXPECT_EQ(t, 240);
    t = 120;
    recq_rec_snap(tc, &t);
    EXPECT_EQ(t, 0);
    EXPECT_FLOAT_EQ(recq_nr_divs(tc), 16.0f);
    EXPECT_EQ(recq_nr_snap(tc, 130), 240);
    EXPECT_EQ(recq_current_grid(), 5);
    // Another holder (not the zoom's): stock runs, here a stand-in that leaves the tick.
    g_holder = holder + 8;
    EXPECT_EQ(recq_current_grid(), 5);
}

TEST_F(Recq, SnapRuleWindowSwingShiftAndStrength) {
    struct row {
        int64_t tick;
        float window, strength, swing;
        int32_t shift;
        int64_t want;
    } rows[] = {
        {310, 50, 100, 0, 0, 310},   // 70 from the grid point: outside the window
        {290, 50, 100, 0, 0, 240},   // 50 away: moved
        {250, 100, 100, 0.2f, 0, 264},
        {130, 100, 50, 0, 0, 185},   // half way
        {130, 100, 100, 0, 10, 250}, // shifted
        {-130, 100, 100, 0, 0, -240},
        {360, 100, 100, 0, 0, 240},  // exactly half way goes down
    };
    for (const row& r : rows) {
        putf(tc + 296, r.swing);
        put32(tc + 384, (uint32_t)r.shift);
        EXPECT_EQ(recq_snap_rule(tc, r.tick, 5, 16, r.window, r.strength), r.want) << r.tick;
    }
    put32(tc + 120, 0);
    EXPECT_EQ(recq_snap_rule(tc, 130, 5, 16, 100, 100), 130);
    put32(tc + 120, 1);
    EXPECT_EQ(recq_snap_rule(tc, 130, 5, 960, 100, 100), 130);
    // Grids of four ticks or less per division would still pull every tick.
    for (int divisions : {-16, 961, 1920, 3840}) EXPECT_EQ(recq_snap_rule(tc, 130, 5, divisions, 100, 100), 130) << divisions;
    EXPECT_EQ(recq_snap_rule(tc, 131, 5, 959, 100, 100), 132); // 4 ticks a division still snaps
}

TEST_F(Recq, GridListAndPositions) {
    int list[11];
    g_hide = 1;
    ASSERT_EQ(recq_step_list(list), 6);
    EXPECT_EQ(std::vector<int>(list, list + 6), (std::vector<int>{0, 1, 3, 5, 7, 9}));
    EXPECT_EQ(recq_pos(list, 6, 6), 3);
    EXPECT_EQ(recq_pos(list, 6, 10), 5);
    EXPECT_EQ(recq_pos(list, 6, 0), 0);
    EXPECT_EQ(recq_pos(list, 6, 15), -1);
    EXPECT_EQ(recq_pos(list, 0, 3), 0);
    g_hide = 0;
    ASSERT_EQ(recq_step_list(list), 11);
    EXPECT_EQ(list[10], 10);
    EXPECT_STREQ(record_grid_table[14].name, "1/2T");
    EXPECT_EQ(3840 / record_grid_table[6].ticks, 24);
}

TEST_F(Recq, QuestionFollowsTogglesAndAppliesTheChosenGrid) {
    recq_toggled(0); // TC went on
    ASSERT_EQ(g_dialogs, 1);
    EXPECT_STREQ(g_req.title, "REC QUANTIZE");
    EXPECT_STREQ(g_req.knob_label[2], "Q");
    EXPECT_EQ(g_req.hold_back, 1);
    EXPECT_EQ(g_right, "On");
    put32(tc + 120, 0);
    recq_toggled(1); // and off again while the question is up
    EXPECT_EQ(g_dialogs, 1);
    EXPECT_EQ(g_right, "Off");
    recq_toggled(0); // no change: nothing
    EXPECT_EQ(g_right, "Off");

    EXPECT_EQ(g_req.check(), 1);
    g_now += 2500;
    EXPECT_EQ(g_req.check(), 0); // no turn: gone after 2 s

    char text[32];
    int pos = 0;
    g_req.knob_fn(2, -1, text, sizeof text, &pos);
    EXPECT_STREQ(text, "1/64");
    EXPECT_EQ(pos, 90);
    g_req.knob_fn(2, 60, text, sizeof text, &pos); // 60 * 11 / 128 = 5: 1/16
    EXPECT_STREQ(text, "1/16");
    EXPECT_EQ(pos, 50);
    EXPECT_EQ(g_req.check(), 1); // stays once chosen
    g_req.answer(3);
    EXPECT_EQ(recq_question_ours(), 0);
    W().run_ui();
    EXPECT_EQ(g_grid_sets, (std::vector<uint32_t>{5}));
    EXPECT_NE(log_text().find("recq: Q 9 -> 5 (1/16)"), std::string::npos);
}

TEST_F(Recq, PopupGateLeavesTheStockPopupToOtherDialogs) {
    EXPECT_EQ(recq_popup_gate(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_NE(log_text().find("recq: stock popup skipped (question 0 dialog 0 mine 0)"),
              std::string::npos);
    EXPECT_EQ(g_popups, 0);
    g_open = 1; // someone else's dialog
    EXPECT_EQ(recq_popup_gate(0, 0, 0, 0, 0, 0, 0, 0), 1u);
    EXPECT_NE(log_text().find("recq: stock popup shown (question 0 dialog 1 mine 0)"),
              std::string::npos);
}

TEST_F(Recq, CommandWords) {
    EXPECT_EQ(recq_cmd("qset", 3), 1);
    W().run_ui();
    EXPECT_EQ(g_grid_sets, (std::vector<uint32_t>{3}));
    EXPECT_EQ(recq_cmd("qstate", 0), 1);
    EXPECT_NE(log_text().find("recq: qstate enum 3 divs 0.00 rec 1"), std::string::npos);
    EXPECT_EQ(recq_cmd("rqswing", 20), 1);
    EXPECT_FLOAT_EQ(getf(tc + 296), 0.2f);
    EXPECT_EQ(recq_cmd("rqswing", -1), 1);
    EXPECT_FLOAT_EQ(getf(tc + 296), 0.0f);
    EXPECT_EQ(recq_cmd("rqstate", 0), 1);
    EXPECT_NE(log_text().find("recq: snap rec zoom"), std::string::npos);
    EXPECT_EQ(recq_cmd("autoramp", 0), 0);
}

} // namespace
