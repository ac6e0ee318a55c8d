// The Settings page: opening over MIDI Config, keys and wheel, the lists, templates, picker,
// the live values the settings thread applies, and what it draws.
#include "core/dispatch.h"
#include "core/paths.h"
#include "fakehost.h"
#include "font_host.h"
#include "screen/setpage.h"
#include "screen/settings.h"
#include "screen/text.h"
#include "testenv.h"

#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct fake_world {
    int mc = 1, other = 0, monitor = 0;
    int rescans = 0, refreshes = 0;
    std::vector<int> stepmap;
    struct update {
        int row, show;
        bool pixels;
    };
    std::vector<update> updates;
    std::vector<uint32_t> row1; // the last picture handed for row 1
    bool fx_names = true;
};
fake_world W;

const char* fake_fx_name(int row) {
    static char names[28][16];
    if (row < 0 || row > 27) return "?";
    snprintf(names[row], sizeof names[row], "FX%d", row);
    return names[row];
}
// Positions map to entry numbers in reverse, so the bit flipped shows which one was asked.
int fake_fxlist(int pos, const char** name) {
    if (pos < 0 || pos > 31) return -1;
    if (pos == 3) return -1; // an entry without a number
    *name = "Ins";
    return 31 - pos;
}

setpage_services fake_services() {
    setpage_services s{};
    s.midi_config_active = [] { return W.mc; };
    s.midicfg_object = [] { return (uint64_t)0x4000; };
    s.other_screen_active = [](uint64_t o) { return o == 0x4000 ? W.other : 1; };
    s.request_rescan = [] { W.rescans++; };
    s.monitor_shown = [] { return W.monitor; };
    s.pad_refresh = [] { W.refreshes++; };
    s.stepmap_apply = [](int on) { W.stepmap.push_back(on); };
    s.fxfilter_name = W.fx_names ? fake_fx_name : nullptr;
    s.fxlist_item = W.fx_names ? fake_fxlist : nullptr;
    s.overlay_update = [](int row, const uint32_t* px, int show) {
        W.updates.push_back({row, show, px != nullptr});
        if (row == 1 && px) W.row1.assign(px, px + k_setpage_w * k_setpage_h);
    };
    return s;
}

struct page : ::testing::Test {
    test_root root;
    void SetUp() override {
        W = fake_world{};
        install();
        settings_load(); // defaults: no SD card in the fresh root
        setpage_reset_for_test();
        log_clear();
    }
    void TearDown() override {
        setpage_set_services_for_test(nullptr);
        setpage_reset_for_test();
    }
    void install() {
        setpage_services s = fake_services();
        setpage_set_services_for_test(&s);
    }
    int press(int note, int shift = 0) { return settings_note(note, 127, shift); }
    int release(int note) { return settings_note(note, 0, 0); }
    int tap(int note) {
        int r = press(note);
        release(note);
        return r;
    }
    int wheel(int d) { return settings_cc(cs::wheel, d >= 0 ? d : 128 + d); }
    bool logged(const std::string& s) { return log_text().find(s) != std::string::npos; }
    // Opens the page and walks the cursor to a main-list row.
    void open_at(int row) {
        ASSERT_EQ(tap(cs::b2), 1);
        int guard = 0;
        while (setpage_state().cursor != row && guard++ < 60) wheel(setpage_state().cursor < row ? 1 : -1);
        ASSERT_EQ(setpage_state().cursor, row);
    }
    void open_shortcuts_at(int row) {
        open_at(42);
        tap(cs::wheel_push);
        ASSERT_EQ(setpage_state().sub, SETPAGE_SHORTCUTS);
        wheel(row - 47);
        ASSERT_EQ(setpage_state().cursor, row);
    }
};

TEST_F(page, B2OpensAndClosesAndItsReleasesNeverReachStock) {
    EXPECT_EQ(press(cs::b2), 1);
    auto v = setpage_state();
    EXPECT_EQ(v.open, 1);
    EXPECT_EQ(v.sub, SETPAGE_MAIN);
    EXPECT_EQ(v.cursor, 1); // Default Template
    EXPECT_EQ(v.first, 0);
    EXPECT_EQ(release(cs::b2), 1);
    EXPECT_EQ(release(cs::b2), 0); // one release per taken press
    EXPECT_EQ(press(cs::b2), 1);
    EXPECT_EQ(setpage_state().open, 0);
    EXPECT_EQ(release(cs::b2), 1);
    EXPECT_EQ(press(cs::b3), 0); // closed: B3 is the host's
}

TEST_F(page, B2GoesToStockWithShiftAnotherScreenOrNoMidiConfig) {
    EXPECT_EQ(press(cs::b2, 1), 0);
    EXPECT_EQ(setpage_state().open, 0);
    W.other = 1;
    EXPECT_EQ(press(cs::b2), 0);
    W.other = 0;
    W.mc = 0;
    EXPECT_EQ(press(cs::b2), 0);
    EXPECT_EQ(W.rescans, 1);
    EXPECT_EQ(setpage_state().open, 0);
    EXPECT_EQ(release(cs::b2), 0);
}

TEST_F(page, KeysWhileOpen) {
    ASSERT_EQ(tap(cs::b2), 1);
    W.other = 1; // a stock screen over MIDI Config: only B3 is taken
    EXPECT_EQ(press(cs::b3), 1);
    EXPECT_EQ(press(cs::b1), 0);
    EXPECT_EQ(wheel(1), 0);
    W.other = 0;
    EXPECT_EQ(press(54), 0); // not a page key
    W.mc = 0;                // MIDI Config went away: the next note closes, untaken
    EXPECT_EQ(press(cs::b1), 0);
    EXPECT_EQ(setpage_state().open, 0);
}

TEST_F(page, EditingSkipsValuesWithoutNames) {
    open_shortcuts_at(50); // Shift+Pad 4: "Count-In", "View Follow", (none), "Pad View", ...
    tap(cs::wheel_push);
    ASSERT_EQ(setpage_state().editing, 1);
    wheel(1);
    EXPECT_EQ(settings_row_value(50), 1);
    wheel(1);
    EXPECT_EQ(settings_row_value(50), 3);
    settings_set_row_value(50, 0);
    EXPECT_EQ(wheel(-1), 1);
    EXPECT_EQ(settings_row_value(50), 0);

    tap(cs::wheel_push); // editing off: the wheel moves again
    wheel(9);            // to Shift+Riruve
    ASSERT_EQ(setpage_state().cursor, 59);
    settings_set_row_value(59, 0);
    tap(cs::wheel_push);
    std::vector<int> seen;
    for (int i = 0; i < 6; i++) {
        wheel(1);
        seen.push_back(settings_row_value(59));
    }
    EXPECT_EQ((std::vector<int>{3, 4, 5, 7, 7, 7}), seen); // runs off the end: stays
    EXPECT_TRUE(settings_save_pending());

    // B1 leaves Shortcuts for the main list with the cursor on Shortcuts.
    tap(cs::b1);
    auto v = setpage_state();
    EXPECT_EQ(v.sub, SETPAGE_MAIN);
    EXPECT_EQ(v.cursor, 42);
    EXPECT_EQ(v.editing, 0);
}

TEST_F(page, TheWheelSkipsHeadersAndKeepsTheCursorShown) {
    open_at(8);
    wheel(3);
    EXPECT_EQ(setpage_state().cursor, 11);
    wheel(1);
    wheel(1); // 12 -> 14 over the RIRUVE header
    auto v = setpage_state();
    EXPECT_EQ(v.cursor, 14);
    EXPECT_LE(v.first, 13);
    EXPECT_GE(v.first + 6, 14);
    // Up to the top: the PROJECT header comes back into view with the first row.
    wheel(-60);
    v = setpage_state();
    EXPECT_EQ(v.cursor, 1);
    EXPECT_EQ(v.first, 0);
    wheel(60); // stops at the last main-list row, never into Shortcuts
    EXPECT_EQ(setpage_state().cursor, 46);
    EXPECT_EQ(setpage_state().first, 40);
}

TEST_F(page, NameAndEffectListsFlipTheirMaskBits) {
    open_at(4); // Track Preset Names
    tap(cs::wheel_push);
    auto v = setpage_state();
    ASSERT_EQ(v.sub, SETPAGE_LIST);
    EXPECT_EQ(v.list_kind, SETLIST_TRK);
    wheel(20); // clamps to the last of 11 presets
    v = setpage_state();
    EXPECT_EQ(v.list_sel, 10);
    EXPECT_EQ(v.list_first, 4);
    tap(cs::wheel_push);
    EXPECT_EQ(settings_mask(SETTINGS_MASK_TRK), 1u << 10);
    EXPECT_EQ(settings_name_hidden(0, 10), 1);
    tap(cs::b2); // back to the main list, page still open
    EXPECT_EQ(setpage_state().sub, SETPAGE_MAIN);
    EXPECT_EQ(setpage_state().open, 1);

    wheel(29); // Insert FX List
    ASSERT_EQ(setpage_state().cursor, 37);
    tap(cs::wheel_push);
    wheel(2);
    tap(cs::wheel_push);
    EXPECT_EQ(settings_mask(SETTINGS_MASK_INS), 1u << 29);
    wheel(1); // position 3 has no entry number: nothing flips
    tap(cs::wheel_push);
    EXPECT_EQ(settings_mask(SETTINGS_MASK_INS), 1u << 29);
}

TEST_F(page, EffectListsAreEmptyWithoutTheCatalogue) {
    W.fx_names = false;
    install();
    open_at(36);
    tap(cs::wheel_push);
    ASSERT_EQ(setpage_state().list_kind, SETLIST_KNOBFX);
    wheel(5);
    tap(cs::wheel_push);
    EXPECT_EQ(setpage_state().list_sel, 0);
    EXPECT_EQ(settings_mask(SETTINGS_MASK_FX), 0u);
}

void touch(const std::string& p) { write_file(p, "x"); }

TEST_F(page, TemplateListScanSortAndChoice) {
    const std::string proj = root.path("data/UserContent/Projects");
    mkdir(proj.c_str(), 0755);
    touch(proj + "/b.xpj");
    touch(proj + "/A.XPJ");
    touch(proj + "/.hidden.xpj");
    touch(proj + "/.xpj");
    touch(proj + "/notes.txt");
    mkdir((proj + "/sub").c_str(), 0755);
    touch(proj + "/sub/c.xpj");
    mkdir((proj + "/sub/deeper").c_str(), 0755);
    touch(proj + "/sub/deeper/d.xpj"); // two levels down: not listed
    mkdir((proj + "/x_[ProjectData]").c_str(), 0755);
    touch(proj + "/x_[ProjectData]/e.xpj");
    touch(proj + "/" + std::string(200, 'l') + ".xpj"); // full path past 199 characters

    open_at(1);
    tap(cs::wheel_push);
    EXPECT_EQ(setpage_state().sub, SETPAGE_TEMPLATES);
    settings_page_tick();
    EXPECT_TRUE(logged("settings: 3 projects for the template list\n"));
    char buf[256];
    EXPECT_EQ(std::string(setpage_template_entry(1, buf, sizeof buf)), proj + "/A.XPJ");
    EXPECT_EQ(std::string(setpage_template_entry(2, buf, sizeof buf)), proj + "/b.xpj");
    EXPECT_EQ(std::string(setpage_template_entry(3, buf, sizeof buf)), proj + "/sub/c.xpj");
    EXPECT_EQ(setpage_template_entry(4, buf, sizeof buf), nullptr);

    wheel(9); // clamps to the last project (entry 0 is None)
    EXPECT_EQ(setpage_state().tpl_sel, 3);
    wheel(-1);
    tap(cs::wheel_push);
    EXPECT_EQ(setpage_state().sub, SETPAGE_MAIN);
    settings_page_tick();
    settings_template(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), proj + "/b.xpj");
    EXPECT_TRUE(logged("settings: default template '" + proj + "/b.xpj'\n"));

    // None clears it.
    tap(cs::wheel_push);
    settings_page_tick();
    tap(cs::wheel_push);
    settings_page_tick();
    EXPECT_EQ(settings_template(buf, sizeof buf), 0);
}

TEST_F(page, ProjectsOnTheCardFollowTheInternalOnesSortedApart) {
    const std::string mount = root.path("media/SDCARD");
    mkdir(mount.c_str(), 0755);
    mkdir((mount + "/ZOR-Riruve").c_str(), 0755);
    mkdir((mount + "/ZOR-Riruve/Projects").c_str(), 0755);
    write_file(root.path("mounts"), "/dev/mmcblk1p1 " + mount + " vfat rw 0 0\n");
    zov_paths_override(ZOV_PATH_PROC_MOUNTS, root.path("mounts").c_str());
    const std::string proj = root.path("data/UserContent/Projects");
    mkdir(proj.c_str(), 0755);
    touch(proj + "/z.xpj");
    touch(mount + "/ZOR-Riruve/Projects/b.xpj");
    touch(mount + "/ZOR-Riruve/Projects/A.xpj");
    open_at(1);
    tap(cs::wheel_push);
    settings_page_tick();
    char buf[256];
    EXPECT_EQ(std::string(setpage_template_entry(1, buf, sizeof buf)), proj + "/z.xpj");
    EXPECT_EQ(std::string(setpage_template_entry(2, buf, sizeof buf)), mount + "/ZOR-Riruve/Projects/A.xpj");
    EXPECT_EQ(std::string(setpage_template_entry(3, buf, sizeof buf)), mount + "/ZOR-Riruve/Projects/b.xpj");
}

struct backlight : page {
    std::string file;
    void SetUp() override {
        page::SetUp();
        for (const char* d : {"sys", "sys/class", "sys/class/backlight", "sys/class/backlight/backlight"})
            mkdir(root.path(d).c_str(), 0755);
        file = zov_path(ZOV_PATH_BACKLIGHT);
    }
    int ticks(int n) {
        for (int i = 0; i < n; i++) settings_page_tick();
        return n;
    }
};

TEST_F(backlight, ALowLevelIsWrittenAtOnceAndHeldAgainstTheHost) {
    write_file(file, "6\n");
    settings_set_row_value(45, 0); // 13%
    ticks(1);
    EXPECT_EQ(read_file(file), "3\n");
    EXPECT_TRUE(logged("settings: backlight 6 -> 3\n"));
    write_file(file, "5\n"); // the host raises it
    int n = 0;
    while (read_file(file) == "5\n" && n < 20) n += ticks(1);
    EXPECT_LE(n, 10);
    EXPECT_EQ(read_file(file), "3\n");
    write_file(file, "1\n"); // the host may dim below the target
    ticks(20);
    EXPECT_EQ(read_file(file), "1\n");
}

TEST_F(backlight, FullBrightnessIsSetOnceAndThenLeftToTheHost) {
    write_file(file, "4\n");
    ticks(1); // the default 100% on the first tick
    EXPECT_EQ(read_file(file), "6\n");
    write_file(file, "4\n");
    ticks(25);
    EXPECT_EQ(read_file(file), "4\n");
    write_file(file, "0\n"); // off: never lit by us
    settings_set_row_value(45, 1);
    ticks(1);
    EXPECT_EQ(read_file(file), "0\n");
}

TEST_F(backlight, NoFileIsCreatedAndNoLinkFollowed) {
    settings_set_row_value(45, 0);
    ticks(11);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
    const std::string other = root.path("elsewhere");
    write_file(other, "6\n");
    ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
    settings_set_row_value(45, 1);
    ticks(11);
    EXPECT_EQ(read_file(other), "6\n");
}

TEST_F(page, PadBrightnessAndTheShiftRiruveMappingFollowTheirRows) {
    settings_page_tick();
    EXPECT_EQ((std::vector<int>{1}), W.stepmap); // default Pad View, applied once
    EXPECT_EQ(W.refreshes, 0);                    // 100% as assumed
    settings_set_row_value(46, 1);
    settings_set_row_value(59, 4);
    settings_page_tick();
    settings_page_tick();
    EXPECT_EQ(W.refreshes, 1);
    EXPECT_EQ((std::vector<int>{1, 0}), W.stepmap);
    settings_set_row_value(59, 5); // still not Pad View
    settings_page_tick();
    EXPECT_EQ((std::vector<int>{1, 0}), W.stepmap);
}

TEST_F(page, ShiftPad8OpensThePageWhenMidiConfigShows) {
    W.mc = 0;
    settings_pad8_press(); // row 54 at MIDI Config: nothing
    EXPECT_EQ(setpage_state().countdown, 0);
    settings_set_row_value(54, 1);
    settings_pad8_press();
    EXPECT_EQ(setpage_state().countdown, k_setpage_pad8_ticks);
    for (int i = 0; i < 5; i++) settings_page_tick();
    EXPECT_EQ(W.rescans, 5);
    EXPECT_EQ(setpage_state().open, 0);
    W.mc = 1;
    settings_page_tick();
    EXPECT_EQ(setpage_state().open, 1);
    EXPECT_EQ(setpage_state().cursor, 1);
    EXPECT_TRUE(logged("settings: SHIFT+PAD 8 opens Settings\n"));

    setpage_reset_for_test();
    W.mc = 0;
    settings_pad8_press();
    for (int i = 0; i < 40; i++) settings_page_tick();
    EXPECT_EQ(W.rescans, 5 + k_setpage_pad8_ticks);
    EXPECT_TRUE(logged("settings: SHIFT+PAD 8: MIDI Config did not show\n"));
    EXPECT_EQ(setpage_state().open, 0);
}

TEST_F(page, RowsShowHideAndRedrawOnlyOnChange) {
    settings_page_tick();
    ASSERT_EQ(W.updates.size(), 1u); // the tab over MIDI Config
    EXPECT_EQ(W.updates[0].row, 5);
    EXPECT_EQ(W.updates[0].show, 1);
    tap(cs::b2);
    W.updates.clear();
    settings_page_tick();
    settings_page_tick();
    int row1 = 0;
    for (auto& u : W.updates) row1 += u.row == 1 && u.show && u.pixels;
    EXPECT_EQ(row1, 1); // drawn once: nothing changed on the second tick
    W.updates.clear();
    wheel(1);
    settings_page_tick();
    ASSERT_FALSE(W.updates.empty());
    EXPECT_EQ(W.updates.back().row, 1);

    W.other = 1; // a screen over MIDI Config hides both rows
    W.updates.clear();
    settings_page_tick();
    settings_page_tick();
    ASSERT_EQ(W.updates.size(), 2u);
    for (auto& u : W.updates) EXPECT_EQ(u.show, 0);
    W.other = 0; // and the page comes back
    W.updates.clear();
    settings_page_tick();
    int shown1 = 0, shown5 = 0;
    for (auto& u : W.updates) shown1 += u.row == 1 && u.show, shown5 += u.row == 5 && u.show;
    EXPECT_EQ(shown1, 1);
    EXPECT_EQ(shown5, 1);

    W.mc = 0; // MIDI Config gone: closed and hidden
    W.updates.clear();
    settings_page_tick();
    EXPECT_EQ(setpage_state().open, 0);
    ASSERT_EQ(W.updates.size(), 2u);
    for (auto& u : W.updates) EXPECT_EQ(u.show, 0);
}

TEST_F(page, PickerSetsTheHomeFolderOrRefusesALongOne) {
    const std::string home = root.path("data/UserContent/Riruves");
    mkdir(home.c_str(), 0755);
    // Names below 64 characters each, the path past what the setting takes.
    const std::string mid = home + "/" + std::string(60, 'p');
    const std::string longdir = mid + "/" + std::string(50, 'q');
    mkdir(mid.c_str(), 0755);
    mkdir(longdir.c_str(), 0755);
    mkdir((home + "/kit").c_str(), 0755);
    open_at(10);
    tap(cs::wheel_push);
    settings_page_tick();
    ASSERT_EQ(setpage_state().sub, SETPAGE_PICKER);
    EXPECT_EQ(std::string(setpage_picker()->path), home);
    // Entries sort "kit" before the long name; enter the long one and try to use it.
    wheel(1);
    tap(cs::wheel_push);
    settings_page_tick();
    tap(cs::wheel_push);
    settings_page_tick();
    EXPECT_EQ(std::string(setpage_picker()->path), longdir);
    tap(cs::b3);
    settings_page_tick();
    EXPECT_EQ(setpage_state().sub, SETPAGE_PICKER);
    EXPECT_STREQ(setpage_picker()->notice, "Path too long");
    tap(cs::b1); // up, twice
    settings_page_tick();
    tap(cs::b1);
    settings_page_tick();
    EXPECT_EQ(std::string(setpage_picker()->path), home);
    wheel(-1);
    tap(cs::wheel_push); // into "kit"
    settings_page_tick();
    tap(cs::b3);
    settings_page_tick();
    EXPECT_EQ(setpage_state().sub, SETPAGE_MAIN);
    char buf[200];
    settings_home_dir(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), home + "/kit");
    EXPECT_TRUE(logged("settings: home folder " + home + "/kit\n"));
}

// ---- drawing ----

struct drawn : page {
    font_host font;
    std::vector<uint32_t> buf = std::vector<uint32_t>(k_setpage_w * k_setpage_h);
    uint32_t at(int x, int y) const { return buf[(size_t)y * k_setpage_w + x]; }
    // The same text drawn alone over a black slot, compared inside the slot's columns x0..x1.
    bool text_at(int slot, int x, const char* t, uint32_t colour, uint32_t bg, int x0, int x1) {
        std::vector<uint32_t> ref(k_setpage_w * k_setpage_h, 0);
        for (int y = 29 + 28 * slot; y <= 56 + 28 * slot; y++)
            for (int c = 5; c <= 294; c++) ref[(size_t)y * k_setpage_w + c] = bg;
        text_draw(ref.data(), k_setpage_w, k_setpage_h, x, 47 + 28 * slot, t, colour, k_size_list);
        for (int y = 29 + 28 * slot; y <= 56 + 28 * slot; y++)
            for (int c = x0; c <= x1; c++)
                if (ref[(size_t)y * k_setpage_w + c] != at(c, y)) return false;
        return true;
    }
    int right_x(const char* t) { return 286 - text_width(t, k_size_list); }
};

TEST_F(drawn, MainListLayout) {
    if (!font.ok) GTEST_SKIP() << "no FreeType or font here";
    tap(cs::b2);
    setpage_draw(buf.data());
    // The back chevron: its tip on row 9 at column 14, its ends at column 19.
    EXPECT_EQ(at(19, 4), 0xffffffu);
    EXPECT_EQ(at(20, 4), 0xffffffu);
    EXPECT_EQ(at(21, 4), 0u);
    EXPECT_EQ(at(14, 9), 0xffffffu);
    EXPECT_EQ(at(16, 9), 0xffffffu);
    EXPECT_EQ(at(19, 15), 0xffffffu);
    // Slot 0 the PROJECT header in grey, slot 1 the cursor bar with Default Template: None.
    EXPECT_TRUE(text_at(0, 16, "PROJECT", 0xa6a6a6, 0, 0, 319));
    EXPECT_EQ(at(5, 57), 0x2e2e33u);
    EXPECT_EQ(at(294, 84), 0x2e2e33u);
    EXPECT_EQ(at(4, 60), 0u);
    EXPECT_TRUE(text_at(1, right_x("None"), "None", 0xffffff, 0x2e2e33, 200, 294));
    EXPECT_TRUE(text_at(2, right_x("Last Used"), "Last Used", 0xffffff, 0, 200, 319)); // Start Drive
    EXPECT_TRUE(text_at(3, right_x(">"), ">", 0xffffff, 0, 250, 319));
}

TEST_F(drawn, EditingColoursTheCursorRow) {
    if (!font.ok) GTEST_SKIP() << "no FreeType or font here";
    open_at(2);
    tap(cs::wheel_push);
    setpage_draw(buf.data());
    const int slot = 2 - setpage_state().first;
    EXPECT_TRUE(text_at(slot, 16, "Start Drive", 0x36b2ff, 0x2e2e33, 5, 150));
    EXPECT_TRUE(text_at(slot, right_x("Last Used"), "Last Used", 0x36b2ff, 0x2e2e33, 200, 294));
}

TEST_F(drawn, EmptyTemplateListShowsNoneAsDefault) {
    if (!font.ok) GTEST_SKIP() << "no FreeType or font here";
    open_at(1);
    tap(cs::wheel_push);
    settings_page_tick();
    setpage_draw(buf.data());
    EXPECT_TRUE(text_at(0, 16, "None", 0xffffff, 0x2e2e33, 5, 150));
    EXPECT_TRUE(text_at(0, right_x("Default"), "Default", 0xffffff, 0x2e2e33, 150, 294));
    for (int y = 57; y < 227; y++)
        for (int x = 0; x < 320; x++) ASSERT_EQ(at(x, y), 0u) << x << "," << y;
}

TEST_F(drawn, HomeFolderOnAMissingDriveShowsMissing) {
    if (!font.ok) GTEST_SKIP() << "no FreeType or font here";
    ASSERT_EQ(settings_set_dir(SETTINGS_DIR_HOME, (std::string(zov_path(ZOV_PATH_MEDIA)) + "GONE/Kits").c_str()), 0);
    open_at(10);
    setpage_draw(buf.data());
    const int slot = 10 - setpage_state().first;
    EXPECT_TRUE(text_at(slot, right_x("SD: Kits (missing)"), "SD: Kits (missing)", 0xffffff, 0x2e2e33, 150, 294));
}

TEST_F(drawn, ListsShowNamesAndOnOff) {
    if (!font.ok) GTEST_SKIP() << "no FreeType or font here";
    settings_mask_flip(SETTINGS_MASK_SEQ, 1);
    open_at(3);
    tap(cs::wheel_push);
    setpage_draw(buf.data());
    EXPECT_TRUE(text_at(0, 16, "Intro", 0xffffff, 0x2e2e33, 5, 150));
    EXPECT_TRUE(text_at(0, right_x("On"), "On", 0xffffff, 0x2e2e33, 200, 294));
    EXPECT_TRUE(text_at(1, 16, "Verse", 0xffffff, 0, 5, 150));
    EXPECT_TRUE(text_at(1, right_x("Off"), "Off", 0xffffff, 0, 200, 319));
}

struct tab : drawn {
    std::vector<uint32_t> fb = std::vector<uint32_t>(320 * 240, 0x123456);
    uint32_t px(int x, int y) const { return fb[(size_t)y * 320 + x]; }
};

TEST_F(tab, ClosedAndOpenSwitchAndCaption) {
    if (!font.ok) GTEST_SKIP() << "no FreeType or font here";
    settings_b2_paint(fb.data(), 320, 240);
    EXPECT_EQ(px(120, 9), 0x4c4c4cu);
    EXPECT_EQ(px(120, 10), 0xffffffu);
    EXPECT_EQ(px(205, 29), 0xa6a6a6u);
    EXPECT_EQ(px(151, 32), 0x595959u); // left part lit while closed
    EXPECT_EQ(px(163, 34), 0xffffffu);
    EXPECT_EQ(px(168, 34), 0x45454du);
    EXPECT_EQ(px(174, 36), 0x2d2d32u);
    EXPECT_EQ(px(165, 34), 0x123456u); // the gap between the parts stays the host's
    EXPECT_EQ(px(207, 13), 0u);
    EXPECT_EQ(px(119, 20), 0x123456u);
    tap(cs::b2);
    settings_b2_paint(fb.data(), 320, 240);
    EXPECT_EQ(px(151, 34), 0x45454du);
    EXPECT_EQ(px(157, 34), 0x45454du);
    EXPECT_EQ(px(162, 34), 0xffffffu); // right part lit while open
    EXPECT_EQ(px(174, 32), 0x595959u);
    // The caption is black text in the white box.
    int dark = 0;
    for (int y = 12; y <= 26; y++)
        for (int x = 121; x < 205; x++) dark += (px(x, y) & 0xff) < 0x40;
    EXPECT_GT(dark, 20);
}

TEST_F(tab, MonitorBarAndShortFramebuffers) {
    if (!font.ok) GTEST_SKIP() << "no FreeType or font here";
    W.monitor = 1;
    settings_b2_paint(fb.data(), 320, 240);
    EXPECT_EQ(px(120, 9), 0x123456u);
    EXPECT_EQ(px(120, 12), 0x123456u);
    EXPECT_EQ(px(120, 13), 0xffffffu);
    std::vector<uint32_t> small(320 * 12, 0x123456);
    settings_b2_paint(small.data(), 320, 12); // clipped, the version box left out
    EXPECT_EQ(small[11 * 320 + 210], 0x123456u);
    EXPECT_EQ(small[11 * 320 + 150], 0x123456u); // tab starts at row 13 with the bar
}

} // namespace
