// Resample page: buttons, the tail controls, the boxes, the rows of the drawing pass, the
// title and the undo label written into read-only host text.
#include "world.h"
#include "sampling/rsui.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

using u64 = uint64_t;
int64_t clock_ms() { return world().now_ms; }

struct master_model {
    alignas(16) uint8_t master[0xa00] = {};
    alignas(16) uint8_t rec[0x200] = {};
    master_model() {
        u64 r = (u64)rec;
        memcpy(master + 2440, &r, 8);
    }
};

struct Page : ::testing::Test {
    test_root root;
    master_model mm;
    void SetUp() override {
        world_reset();
        rsui_attach_for_test(host().base, clock_ms);
        world().resample_active = 1;
        world().resample_pad = 1;
        log_clear();
    }
    void kfx_available() {
        world().master = (u64)mm.master;
        world().kfx_slot = 2;
        world().kfx_on = 1;
    }
};

TEST_F(Page, WheelAndK1MoveTheTail) {
    world().resample_tail = 9;
    EXPECT_EQ(rsui_cc(100, 3), 1);
    EXPECT_EQ(world().resample_tail, 10); // clamped by the store
    EXPECT_EQ(rsui_cc(100, 126), 1);      // -2
    EXPECT_EQ(world().resample_tail, 8);
    world().resample_tail = 0;
    int adds = 0;
    for (int v = 10; v <= 22; v++) { // the first event only sets the reference
        world().now_ms += 100;
        const int before = world().resample_tail;
        rsui_cc(16, v);
        adds += world().resample_tail - before;
    }
    EXPECT_EQ(adds, 2); // twelve steps of one
    world().now_ms += 1500; // stale: no step, new reference
    rsui_cc(16, 60);
    EXPECT_EQ(world().resample_tail, 2);
    world().now_ms += 100;
    rsui_cc(16, 54); // six down
    EXPECT_EQ(world().resample_tail, 1);
    // Not offered in Seq mode, over a Question, or for other controllers.
    world().resample_pad = 0;
    EXPECT_EQ(rsui_cc(100, 1), 0);
    world().resample_pad = 1;
    world().question = 1;
    EXPECT_EQ(rsui_cc(100, 1), 0);
    world().question = 0;
    EXPECT_EQ(rsui_cc(17, 1), 0);
}

TEST_F(Page, ButtonsChooseTheModeAndWithShiftThePrints) {
    EXPECT_EQ(rsui_note(14, 127), 1);
    EXPECT_EQ(world().resample_pad, 0);
    EXPECT_EQ(rsui_note(14, 0), 1); // its release is swallowed
    EXPECT_EQ(rsui_note(14, 0), 0);
    EXPECT_EQ(rsui_note(13, 127), 1);
    EXPECT_EQ(world().resample_pad, 1);
    rsui_note(13, 0);
    // SHIFT+B3 with only Pad FX available: nothing toggles, the press is consumed.
    world().pfx_on = 1;
    rsui_shift(1);
    EXPECT_EQ(rsui_note(14, 127), 1);
    EXPECT_EQ(world().resample_kfx, 0);
    EXPECT_EQ(world().resample_pad, 1);
    EXPECT_EQ(rsui_note(14, 0), 1);
    EXPECT_EQ(rsui_note(13, 127), 1);
    EXPECT_EQ(world().resample_pfx, 1);
    rsui_note(13, 0);
    kfx_available();
    EXPECT_EQ(rsui_note(14, 127), 1);
    EXPECT_EQ(world().resample_kfx, 1);
    rsui_note(14, 0);
    rsui_shift(0);
    // Off the Resample screen the buttons are the host's.
    world().resample_active = 0;
    EXPECT_EQ(rsui_note(13, 127), 0);
    EXPECT_EQ(rsui_note(13, 0), 0);
    EXPECT_EQ(rsui_note(12, 127), 0);
}

TEST_F(Page, BoxesShowTheChoice) {
    std::vector<uint32_t> fb(320 * 240, 0x123456);
    rsui_paint(fb.data(), 320, 240);
    auto px = [&](int x, int y) { return fb[(size_t)y * 320 + x]; };
    EXPECT_EQ(px(115, 15), 0xFFFFFFu); // outline
    EXPECT_EQ(px(150, 20), 0xFFFFFFu); // Pad is on: white interior
    EXPECT_EQ(px(250, 20), 0x000000u); // Seq off: black
    EXPECT_EQ(px(114, 20), 0x123456u); // outside untouched
    EXPECT_EQ(px(203, 20), 0x123456u);
    // SHIFT with only Pad FX available: the Knob FX box is not drawn.
    std::fill(fb.begin(), fb.end(), 0x123456);
    world().pfx_on = 1;
    world().resample_pfx = 1;
    rsui_shift(1);
    rsui_paint(fb.data(), 320, 240);
    EXPECT_EQ(px(150, 20), 0xFFFFFFu);
    EXPECT_EQ(px(250, 20), 0x123456u);
    rsui_shift(0);
}

TEST_F(Page, RowsFollowTheScreen) {
    rsui_pass();
    EXPECT_EQ(world().row_shown[2], 1);
    EXPECT_EQ(world().row_shown[43], 1);
    EXPECT_EQ(world().row_shown[50], 1);
    const int boxes = world().row_updates[2], tail = world().row_updates[50];
    rsui_pass(); // nothing changed: nothing repainted
    EXPECT_EQ(world().row_updates[2], boxes);
    EXPECT_EQ(world().row_updates[50], tail);
    world().resample_tail = 3;
    rsui_pass();
    EXPECT_EQ(world().row_updates[50], tail + 1);
    world().knob_fx_active = 1; // the Knob FX screen hides the tail box
    rsui_pass();
    EXPECT_EQ(world().row_shown[50], 0);
    world().knob_fx_active = 0;
    world().resample_pad = 0; // Seq: no print line, no tail box, the boxes stay
    rsui_pass();
    EXPECT_EQ(world().row_shown[43], 0);
    EXPECT_EQ(world().row_shown[50], 0);
    EXPECT_EQ(world().row_shown[2], 1);
    world().resample_active = 0;
    rsui_pass();
    EXPECT_EQ(world().row_shown[2], 0);
}

TEST_F(Page, WarningWaitsForTheScreenToClose) {
    rsui_warn("Rendered as one hit (One Shot)");
    EXPECT_NE(log_text().find("rsui: warn \"Rendered as one hit (One Shot)\"\n"),
              std::string::npos);
    rsui_pass();
    EXPECT_EQ(world().row_shown[3], -1);
    world().resample_active = 0;
    world().midi_config = 1;
    rsui_pass();
    EXPECT_EQ(world().row_shown[3], -1); // not over MIDI Config
    EXPECT_NE(rsui_pending_warning(), nullptr);
    world().midi_config = 0;
    rsui_pass();
    EXPECT_EQ(world().row_shown[3], 1);
    EXPECT_EQ(rsui_pending_warning(), nullptr);
    world().now_ms += 2999;
    rsui_pass();
    EXPECT_EQ(world().row_shown[3], 1);
    world().now_ms += 1;
    rsui_pass();
    EXPECT_EQ(world().row_shown[3], 0);
}

struct Texts : Page {
    char* page = nullptr;
    void SetUp() override {
        Page::SetUp();
        page = (char*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        ASSERT_NE(page, MAP_FAILED);
    }
    void TearDown() override { munmap(page, 4096); }
    // A base such that both host texts land inside the page.
    u64 base_for(u64 off, size_t at) { return (u64)page + at - off; }
};

TEST_F(Texts, TitleIsShortenedOnlyWhenItIsTheStockText) {
    memcpy(page + 100, "Resample Seq", 13);
    mprotect(page, 4096, PROT_READ);
    rsui_attach_for_test(0, clock_ms);
    rsui_init(base_for(rsui_off::title, 100));
    EXPECT_STREQ(page + 100, "Resample");
    EXPECT_NE(log_text().find("rsui: title -> \"Resample\"\n"), std::string::npos);
    // The page is read-only again.
    EXPECT_EQ(rsui_write_ro((u64)page + 4095, "ab", 2), -1); // crosses the page end
}

TEST_F(Texts, UndoLabelSwitchesBetweenItsTwoForms) {
    memcpy(page + 200, "Resample Sequence", 18);
    mprotect(page, 4096, PROT_READ);
    rsui_attach_for_test(base_for(rsui_off::undo_label, 200), clock_ms);
    rsui_undo_label(1);
    EXPECT_EQ(memcmp(page + 200, "Resample\xC2\xA0Pad \0ce", 18), 0);
    rsui_undo_label(0);
    EXPECT_STREQ(page + 200, "Resample Sequence");
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    memcpy(page + 200, "Resample Sample!!", 18);
    rsui_undo_label(1);
    EXPECT_NE(log_text().find("rsui: undo label string not found -- stays stock\n"),
              std::string::npos);
    EXPECT_STREQ(page + 200, "Resample Sample!!");
}

} // namespace
