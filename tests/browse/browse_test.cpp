#include "core/log.h"
#include "files/browse.h"
#include "fixture.h"
#include "screen/settings.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// A browser with its list model and drive-state record at the host's field offsets.
struct fake_browser {
    alignas(16) uint8_t obj[0x1400] = {};
    alignas(16) uint8_t model[0x100] = {};
    alignas(16) uint8_t record[0x100] = {};
    uint64_t vtable[4] = {};
    std::string folder;
    void visible(bool on) { put<uint16_t>(obj, browse_off::visible, on ? 2 : 0); }
    void show(const std::string& f) {
        folder = f;
        put<uint64_t>(record, browse_off::folder_string, (uint64_t)folder.c_str());
    }
    int selected() const { return get<int32_t>(model, browse_off::model_selected); }
    void select(int r) { put<int32_t>(model, browse_off::model_selected, r); }
    uint64_t at() const { return (uint64_t)obj; }
    uint64_t view() const { return at() + browse_off::list_view; }
};

int g_count = 100;
int64_t g_now = 1000;
fake_browser* g_b;
int g_over;

int64_t count_fn(uint64_t) { return g_count; }
void scroll_fn(uint64_t view, int64_t rows) {
    rec("scroll:" + std::to_string(rows) + (view == g_b->view() ? "" : "!"));
    g_b->select(g_b->selected() + (int)rows);
}
const browse_services k_fakes = {[](uint64_t) { return g_over; }};

struct Browse : ::testing::Test {
    test_root root;
    fake_browser b;
    void SetUp() override {
        lay_host();
        fakehost_fn(host(), browse_off::scroll, scroll_fn);
        browse_attach_for_test(host().base, [] { return g_now; });
        browse_reset_for_test();
        browse_set_services_for_test(&k_fakes);
        g_b = &b;
        g_count = 100;
        g_now = 1000;
        g_over = 0;
        b.vtable[2] = (uint64_t)&count_fn;
        put<uint64_t>(b.model, 0, (uint64_t)b.vtable);
        put<uint64_t>(b.obj, browse_off::list_model, (uint64_t)b.model);
        put<uint64_t>(b.obj, browse_off::drive_state, (uint64_t)b.record);
        b.show("/media/SD/A");
        b.visible(true);
        settings_set_row_value(12, 1); // Fader Scrolls List
        browse_fsel_enable(b.at(), 1);
    }
    void TearDown() override {
        browse_set_services_for_test(nullptr);
        browse_reset_for_test();
    }
    // The host enters folder f: the list is filled while the old row is still selected, then
    // the new folder shows on row 0.
    void enter(const std::string& f, int rows = 100) {
        b.show(f);
        browse_fill_hook(b.view());
        b.select(0);
        g_count = rows;
        run_ui();
    }
};

TEST_F(Browse, FaderPositionsTheList) {
    struct {
        int count, value, from, target;
    } cases[] = {{128, 127, 10, 0}, {128, 0, 10, 127}, {128, 64, 10, 63}, {2, 0, 0, 1}, {50, 127, 0, 0}};
    for (const auto& c : cases) {
        calls().clear();
        g_count = c.count;
        b.select(c.from);
        EXPECT_EQ(browse_cc(20, c.value, 0), 1);
        run_ui();
        EXPECT_EQ(b.selected(), c.target) << c.count << " " << c.value;
        if (c.target == c.from) {
            EXPECT_TRUE(calls().empty());
        }
    }
}

TEST_F(Browse, ABurstOfFaderMovesCostsOneJobWithTheLatestValue) {
    g_count = 128;
    b.select(0);
    for (int v = 100; v >= 0; v -= 10) EXPECT_EQ(browse_cc(20, v, 0), 1);
    EXPECT_EQ(ui_pending(), 1u);
    run_ui();
    EXPECT_EQ(joined(), "scroll:127");
    // A list of one row is left alone.
    g_count = 1;
    calls().clear();
    browse_cc(20, 0, 0);
    run_ui();
    EXPECT_TRUE(calls().empty());
}

TEST_F(Browse, FaderPassesWhenTheSettingIsOffOrTheBrowserIsCovered) {
    settings_set_row_value(12, 0);
    EXPECT_EQ(browse_cc(20, 64, 0), 0);
    settings_set_row_value(12, 1);
    g_over = 1;
    EXPECT_EQ(browse_cc(20, 64, 0), 0);
    EXPECT_EQ(browse_cc(100, 1, 1), 0);
    g_over = 0;
    b.visible(false);
    EXPECT_EQ(browse_cc(20, 64, 0), 0);
    b.visible(true);
    browse_fsel_enable(b.at(), 0);
    EXPECT_EQ(browse_cc(20, 64, 0), 0);
    EXPECT_EQ(ui_pending(), 0u);
}

TEST_F(Browse, ShiftWheelMovesTenRowsPerDetent) {
    b.select(50);
    EXPECT_EQ(browse_cc(100, 1, 0), 0); // without SHIFT the host turns it
    EXPECT_EQ(browse_cc(100, 1, 1), 1);
    EXPECT_EQ(browse_cc(100, 2, 1), 1);
    EXPECT_EQ(browse_cc(100, 127, 1), 1);
    EXPECT_EQ(ui_pending(), 1u);
    run_ui();
    EXPECT_EQ(joined(), "scroll:20");
    EXPECT_EQ(browse_cc(100, 126, 1), 1);
    run_ui();
    EXPECT_EQ(joined(), "scroll:20 scroll:-20");
    EXPECT_EQ(browse_cc(16, 5, 1), 0);
}

TEST_F(Browse, ALeftFolderIsBackOnItsRowWhenEnteredAgain) {
    b.select(12);
    enter("/media/SD/A/Kicks");
    EXPECT_TRUE(calls().empty());
    b.select(3);
    enter("/media/SD/A");
    EXPECT_EQ(joined(), "scroll:12");
    EXPECT_EQ(b.selected(), 12);
    EXPECT_NE(log_text().find("browse: /media/SD/A back on row 12\n"), std::string::npos);
    // And the sub-folder kept its row too.
    calls().clear();
    enter("/media/SD/A/Kicks");
    EXPECT_EQ(joined(), "scroll:3");
}

TEST_F(Browse, TheRowWaitsForTheListToHoldIt) {
    b.select(40);
    enter("/media/SD/B");
    enter("/media/SD/A", 10); // only 10 rows so far
    EXPECT_TRUE(calls().empty());
    g_count = 60;
    browse_setrows_hook(b.at() + 1); // another list model: not ours
    EXPECT_EQ(ui_pending(), 0u);
    browse_setrows_hook((uint64_t)b.model);
    run_ui();
    EXPECT_EQ(joined(), "scroll:40");
    // Done: a later fill of the rows restores nothing more.
    b.select(0);
    browse_setrows_hook((uint64_t)b.model);
    run_ui();
    EXPECT_EQ(joined(), "scroll:40");
}

TEST_F(Browse, ARestoreTooLateOrAfterTheUserMovedIsDropped) {
    b.select(12);
    enter("/media/SD/B");
    enter("/media/SD/A", 5);
    g_now += 2001;
    g_count = 100;
    browse_setrows_hook((uint64_t)b.model);
    run_ui();
    EXPECT_TRUE(calls().empty());
    // The user moved to row 7 before the rows arrived.
    b.select(12);
    enter("/media/SD/B");
    enter("/media/SD/A", 5);
    b.select(7);
    g_count = 100;
    browse_setrows_hook((uint64_t)b.model);
    run_ui();
    b.select(0);
    browse_setrows_hook((uint64_t)b.model);
    run_ui();
    EXPECT_TRUE(calls().empty());
}

TEST_F(Browse, ARememberedRowZeroRestoresNothing) {
    b.select(0);
    enter("/media/SD/B");
    enter("/media/SD/A");
    EXPECT_TRUE(calls().empty());
}

TEST_F(Browse, AThirtyThirdFolderTakesOverTheOldestEntry) {
    // Leave 33 folders, each on row i + 1.
    for (int i = 0; i < 33; i++) {
        b.select(i + 1);
        enter("/media/SD/F" + std::to_string(i));
    }
    // The first folder left ("/media/SD/A", row 1) was taken over by F31; the next store (F32's
    // row, on leaving it) takes F0's entry, the oldest then; F1 (row 3) is still kept.
    calls().clear();
    enter("/media/SD/F1");
    EXPECT_EQ(joined(), "scroll:3");
    calls().clear();
    enter("/media/SD/A");
    enter("/media/SD/F0");
    EXPECT_TRUE(calls().empty());
}

TEST_F(Browse, EachBrowserKindHasItsOwnLastFolder) {
    b.select(9);
    enter("/media/SD/B");
    // The project browser comes from its own last folder C, not from the sample browser's B.
    fake_browser p;
    g_b = &p;
    p.vtable[2] = (uint64_t)&count_fn;
    put<uint64_t>(p.model, 0, (uint64_t)p.vtable);
    put<uint64_t>(p.obj, browse_off::list_model, (uint64_t)p.model);
    put<uint64_t>(p.obj, browse_off::drive_state, (uint64_t)p.record);
    put<uint32_t>(p.obj, browse_off::mode, 1);
    p.visible(true);
    p.show("/media/SD/C");
    browse_fsel_enable(p.at(), 1);
    EXPECT_EQ(browse_current(), p.at());
    p.select(4);
    p.show("/media/SD/A");
    browse_fill_hook(p.view());
    p.select(0);
    run_ui();
    EXPECT_EQ(joined(), "scroll:9"); // the row memory is one table for both kinds
    calls().clear();
    p.select(6);
    p.show("/media/SD/C");
    browse_fill_hook(p.view());
    p.select(0);
    run_ui();
    EXPECT_EQ(joined(), "scroll:4"); // C was left on row 4 by the project browser
    browse_fsel_enable(b.at(), 0);   // disabling another browser leaves the current one
    EXPECT_EQ(browse_current(), p.at());
    browse_fsel_enable(p.at(), 0);
    EXPECT_EQ(browse_current(), 0u);
}

TEST_F(Browse, TheShiftArrowFollowsTheBrowserAndWhatCoversIt) {
    browse_hint_pass();
    EXPECT_EQ(browse_hint_shown(), 1);
    g_over = 1; // a question or another screen
    browse_hint_pass();
    EXPECT_EQ(browse_hint_shown(), 0);
    g_over = 0;
    browse_hint_pass();
    EXPECT_EQ(browse_hint_shown(), 1);
    b.visible(false);
    browse_hint_pass();
    EXPECT_EQ(browse_hint_shown(), 0);
}

} // namespace
