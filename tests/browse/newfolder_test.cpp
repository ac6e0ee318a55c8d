/*
 * Tests how B3 in the file browser turns into New Folder, and what happens from the name screen to
 * the made folder. fake_browser lays out the chain of host objects that the module walks, and the
 * fake host functions log each call, with "?" added when a wrong address arrives. The hooks run
 * the stock function and then settle the label; newfolder_open hands over a callback, which the
 * tests call with a name in place of the name screen. SetUp builds a browser on a removable drive
 * with nothing selected, and tests change it from there.
 */
#include "core/log.h"
#include "files/newfolder.h"
#include "fixture.h"
#include "screen/dialog.h"
#include "testenv.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The browser's selected entry as the host gives it back: through the result register.
struct optional_entry {
    uint64_t entry;
    uint8_t present;
    optional_entry(uint64_t e, uint8_t p) : entry(e), present(p) {}
    // Deleting the copy makes the return go through memory that the caller provides, as it does
    // for the host's own type.
    optional_entry(const optional_entry&) = delete;
};
struct fake_entry {
    int file;
};

// Memory blocks linked by SetUp: obj points to record, which holds the folder, and to model, from
// which holder leads to list. A hook gets only the address of obj and must find the rest itself.
struct fake_browser {
    alignas(16) uint8_t obj[0x1400] = {};
    alignas(16) uint8_t record[0x100] = {};
    alignas(16) uint8_t model[0x200] = {};
    alignas(16) uint8_t holder[0x40] = {};
    alignas(16) uint8_t list[0x500] = {};
    std::string folder, list_folder;
    uint64_t at() const { return (uint64_t)obj; }
    void show(const std::string& f) {
        // The record keeps a bare pointer into this string, so the text has to live as long as the
        // browser, and the pointer is written anew after every change.
        folder = f;
        put<uint64_t>(record, newfolder_off::folder_string, (uint64_t)folder.c_str());
    }
    void list_shows(const std::string& f) {
        list_folder = f;
        put<uint64_t>(list, newfolder_off::list_folder, (uint64_t)list_folder.c_str());
    }
};

// The fakes are plain functions and reach the current test's browser through this pointer.
fake_browser* g_b;
fake_entry g_entry;
int g_has_entry;
struct nf_world {
    int active = 1, over = 0;
    void (*callback)(const char*) = nullptr;
} g_w;

optional_entry selected(uint64_t view) {
    // Checks that the hook passed the list view inside the browser and not the browser itself; a
    // wrong address logs "sel?".
    rec(view == g_b->at() + newfolder_off::list_view ? "sel" : "sel?");
    return optional_entry((uint64_t)&g_entry, (uint8_t)g_has_entry);
}
// Every entry call gets the record the browser gave back, whose first word is the entry.
bool ours(const void* record) {
    uint64_t e;
    memcpy(&e, record, 8);
    return e == (uint64_t)&g_entry;
}
uint64_t is_file(uint64_t record) {
    if (!ours(reinterpret_cast<void*>(record))) {
        rec("is_file?");
        return 0;
    }
    // Neither answer is zero: 3 for a file and 2 for a folder differ only in the lowest bit. A
    // caller that tested the whole value would take a folder for a file.
    return g_entry.file ? 3 : 2;
}
void content_release(uint64_t record) {
    rec(ours(reinterpret_cast<void*>(record)) ? "content" : "content?");
}
// The entry is not a string made by the fakes, so the shared release asks this function what to
// log.
std::string release_name(void* object) { return ours(object) ? "release" : "release?"; }
void widget_text(uint64_t w, const host_string* t) {
    rec(std::string(w == g_b->at() + newfolder_off::b3_widget ? "b3=" : "?=") + t->text);
}
void widget_flag(uint64_t, uint64_t v) { rec("flag=" + std::to_string(v)); }
void refresh(uint64_t l) { rec(l == (uint64_t)g_b->list ? "refresh" : "refresh?"); }
// The stock functions record the argument registers after the browser when any is set.
std::string args_of(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                    uint64_t a7) {
    // Zero arguments are left out, which keeps the common expected log to plain "stock".
    if (!(a1 | a2 | a3 | a4 | a5 | a6 | a7)) return "";
    std::string s = "(";
    for (uint64_t a : {a1, a2, a3, a4, a5, a6, a7}) s += std::to_string(a) + (a == a7 ? ")" : ",");
    return s;
}
uint64_t stock(uint64_t b, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
               uint64_t a6, uint64_t a7) {
    rec((b == g_b->at() ? "stock" : "stock?") + args_of(a1, a2, a3, a4, a5, a6, a7));
    // 11 here and 12 below are arbitrary but different, so a test sees that a hook returns its own
    // stock function's result.
    return 11;
}
uint64_t stock_sel(uint64_t b, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                   uint64_t a6, uint64_t a7) {
    rec((b == g_b->at() ? "stock_sel" : "stock_sel?") + args_of(a1, a2, a3, a4, a5, a6, a7));
    return 12;
}

const newfolder_services k_fakes = {
    [] { return g_w.active; },
    [](uint64_t fsel) { return fsel == 0x5000 ? g_w.over : -1; },
    []() -> uint64_t { return 0x5000; },
    [](void (*cb)(const char*)) {
        rec("open_name_screen");
        // The callback is kept so that a test can later answer with a name of its choice.
        g_w.callback = cb;
    },
};

struct NewFolder : ::testing::Test {
    test_root root;
    fake_browser b;
    std::string parent;
    void SetUp() override {
        lay_host();
        fake_host& h = host();
        fakehost_fn(h, newfolder_off::selected, selected);
        fakehost_fn(h, newfolder_off::is_file, is_file);
        fakehost_fn(h, newfolder_off::content_release, content_release);
        fakehost_fn(h, newfolder_off::widget_text, widget_text);
        fakehost_fn(h, newfolder_off::widget_flag, widget_flag);
        fakehost_fn(h, newfolder_off::refresh, refresh);
        fakehost_fn(h, newfolder_off::setup, stock);
        fakehost_fn(h, newfolder_off::selection, stock_sel);
        newfolder_attach_for_test(h.base);
        newfolder_reset_for_test();
        // From here the module takes its state from g_w, which is put back to its defaults a few
        // lines below, including a null callback.
        newfolder_set_services_for_test(&k_fakes);
        set_release_namer(release_name);
        dialog_reset_for_test();
        g_b = &b;
        g_w = nf_world{};
        g_has_entry = 0;
        g_entry.file = 0;
        // The media part of the path is what makes this a removable drive; the tests for the
        // internal drive use data instead.
        parent = root.path("media/SD");
        mkdir(parent.c_str(), 0755);
        parent += "/Samples";
        mkdir(parent.c_str(), 0755);
        b.show(parent);
        put<uint64_t>(b.obj, newfolder_off::drive_state, (uint64_t)b.record);
        put<uint64_t>(b.obj, newfolder_off::model, (uint64_t)b.model);
        put<uint64_t>(b.model, newfolder_off::model_list, (uint64_t)b.holder);
        put<uint64_t>(b.holder, newfolder_off::list, (uint64_t)b.list);
        // The first word tells the list's class. A refresh is expected only for a known class, and
        // a later test changes this word to an unknown one.
        put<uint64_t>(b.list, 0, host().base + newfolder_off::list_vt_a);
        b.list_shows(parent);
    }
    void TearDown() override {
        newfolder_set_services_for_test(nullptr);
        set_release_namer(nullptr);
        dialog_reset_for_test();
    }
    bool has(const std::string& s) { return log_text().find(s) != std::string::npos; }
    void open_for_make() {
        newfolder_open(b.at());
        // A failed check here ends only this helper. The log and the calls are cleared afterwards,
        // so a test sees just what its callback adds.
        ASSERT_NE(g_w.callback, nullptr);
        calls().clear();
        log_clear();
    }
};

TEST_F(NewFolder, B3ReadsNewFolderOnARemovableDriveWithoutAFileSelected) {
    EXPECT_EQ(newfolder_hook(b.at(), 0, 0, 0, 0, 0, 0, 0), 11u);
    // Stock runs first and the label is set after it, so the label stock chose does not remain.
    // Nothing is selected, so there is no entry to release.
    EXPECT_EQ(joined(), "stock sel b3=New Folder flag=1");
    EXPECT_EQ(newfolder_shown(), 1);
    EXPECT_EQ(live_strings(), 0);
    // A folder entry selected keeps it; a file gives Preview back and lets stock set B3 up.
    calls().clear();
    g_has_entry = 1;
    EXPECT_EQ(newfolder_sel_hook(b.at(), 0, 0, 0, 0, 0, 0, 0), 12u);
    // A present entry must be given back after the question whether it is a file: first its
    // content, then the object.
    EXPECT_EQ(joined(), "stock_sel sel content release b3=New Folder flag=1");
    calls().clear();
    g_entry.file = 1;
    newfolder_sel_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    // Stock runs a second time, after Preview is back, so that it can set B3 up for the file.
    EXPECT_EQ(joined(), "stock_sel sel content release b3=Preview stock");
    EXPECT_EQ(newfolder_shown(), 0);
    calls().clear();
    newfolder_sel_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "stock_sel sel content release"); // Preview already: nothing to give back
    // Both wraps hand every argument register to the stock function.
    calls().clear();
    // The file is still selected and Preview already stands, so neither hook touches the label and
    // the arguments stand out in the log.
    newfolder_hook(b.at(), 1, 2, 3, 4, 5, 6, 7);
    newfolder_sel_hook(b.at(), 1, 2, 3, 4, 5, 6, 7);
    EXPECT_EQ(joined(), "stock(1,2,3,4,5,6,7) sel content release stock_sel(1,2,3,4,5,6,7) sel "
                        "content release");
}

TEST_F(NewFolder, InternalDriveAndTheProjectBrowserStayStock) {
    b.show(root.path("data/UserContent/Samples"));
    newfolder_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    // The selection is not even asked for: the drive is judged first, and the same goes for the
    // mode below.
    EXPECT_EQ(joined(), "stock");
    b.show(parent);
    put<uint32_t>(b.obj, newfolder_off::mode, 1);
    calls().clear();
    newfolder_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(joined(), "stock");
    EXPECT_EQ(newfolder_shown(), 0);
}

TEST_F(NewFolder, ShiftGivesPreviewBackAndHidesTheLabelAtOnce) {
    newfolder_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    // The row changes in the label pass, so it is called after each change before the row is
    // checked.
    newfolder_label_pass();
    EXPECT_EQ(newfolder_row_shown(), 1);
    newfolder_shift(1);
    newfolder_label_pass();
    EXPECT_EQ(newfolder_row_shown(), 0);
    calls().clear();
    newfolder_sel_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    // While Shift is held the selection is not asked for; Preview comes back and stock runs again.
    EXPECT_EQ(joined(), "stock_sel b3=Preview stock");
    newfolder_shift(0);
    // Letting go of Shift is followed by another hook call, and after it the New Folder label is
    // back.
    newfolder_sel_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(newfolder_shown(), 1);
}

TEST_F(NewFolder, TheOverlayLabelGivesWayToScreensAndDialogs) {
    newfolder_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    // The three middle rows each take one condition away: browser not active, a screen over it, a
    // dialog open. The last row repeats the first to show that the label returns.
    struct {
        int active, over, dialog, shown;
    } cases[] = {{1, 0, 0, 1}, {0, 0, 0, 0}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}};
    for (const auto& c : cases) {
        g_w.active = c.active;
        g_w.over = c.over;
        // Closes the dialog a row before may have opened, so that rows do not depend on each
        // other.
        dialog_reset_for_test();
        if (c.dialog) {
            dialog_request r{};
            r.title = "OTHER";
            ASSERT_EQ(dialog_ask(&r), 0);
        }
        newfolder_label_pass();
        EXPECT_EQ(newfolder_row_shown(), c.shown) << c.active << c.over << c.dialog;
    }
}

TEST_F(NewFolder, TheNameScreenOpensOnlyForAFolderOnAMountedDrive) {
    g_has_entry = 1;
    g_entry.file = 1;
    // Three openings that must fail: a file is selected, the folder is on the internal drive, and
    // the path climbs out of the drive.
    newfolder_open(b.at());
    g_entry.file = 0;
    b.show(root.path("data/UserContent"));
    newfolder_open(b.at());
    // A folder with ".." parts could lead the new folder off the drive.
    b.show(root.path("media/SD/../../data"));
    newfolder_open(b.at());
    EXPECT_EQ(g_w.callback, nullptr);
    const std::string log = log_text();
    size_t n = 0;
    // Counts the refusals by searching on from one past the last hit; three lines mean that each
    // of the three was refused by this rule.
    for (size_t at = 0; (at = log.find("newfolder: no folder on a mounted drive -- not opened\n", at)) !=
                        std::string::npos;
         at++)
        n++;
    EXPECT_EQ(n, 3u);
    b.show(parent);
    newfolder_open(b.at());
    EXPECT_NE(g_w.callback, nullptr);
    EXPECT_TRUE(has("newfolder: name screen for a folder in \"" + parent + "\"\n"));
}

TEST_F(NewFolder, AFolderIsMadeAndTheListShowsItAtOnce) {
    open_for_make();
    g_w.callback("Drums");
    struct stat st;
    EXPECT_EQ(stat((parent + "/Drums").c_str(), &st), 0);
    EXPECT_EQ(joined(), "refresh");
    EXPECT_TRUE(has("newfolder: made \"" + parent + "/Drums\" (list refreshed)\n"));
    EXPECT_STREQ(newfolder_notice(0), "");
    // The list moved on, or is of another class: no refresh.
    calls().clear();
    // The list now shows another folder, so Bass is made without a refresh; then the class word is
    // changed and the folder put back, so only the class stops the refresh for Keys.
    b.list_shows(parent + "/Drums");
    g_w.callback("Bass");
    put<uint64_t>(b.list, 0, host().base + newfolder_off::list_vt_b + 8);
    b.list_shows(parent);
    g_w.callback("Keys");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(has("newfolder: made \"" + parent + "/Keys\" (list NOT refreshed)\n"));
}

TEST_F(NewFolder, NamesThatCannotBeFolderNamesAreRefused) {
    open_for_make();
    for (const char* name : {".", "..", "a:b", "a/b", "..\\x", "a*", "a?", "a\"b", "a<b", "a>b", "a|b"}) {
        // One opened name screen serves for all these names: a refused name does not use the
        // callback up.
        g_w.callback(name);
        EXPECT_STREQ(newfolder_notice(0), "This name cannot be") << name;
        EXPECT_STREQ(newfolder_notice(1), "a folder name.") << name;
        EXPECT_TRUE(has(std::string("newfolder: name \"") + name + "\" refused\n")) << name;
    }
    // Clears the notice left by the last name, or the check after the empty name would see the old
    // text. An empty name is refused in the log but gives no notice.
    newfolder_reset_for_test();
    open_for_make();
    g_w.callback("");
    EXPECT_STREQ(newfolder_notice(0), "");
    EXPECT_TRUE(has("newfolder: name \"\" refused\n"));
    struct stat st;
    EXPECT_NE(stat(root.path("media/SD/b").c_str(), &st), 0);
}

TEST_F(NewFolder, FailuresBecomeANoticeShownWhenTheBrowserIsBack) {
    open_for_make();
    // Makes the folder beforehand, so the callback's own mkdir fails with EEXIST.
    mkdir((parent + "/Drums").c_str(), 0755);
    g_w.callback("Drums");
    EXPECT_STREQ(newfolder_notice(0), "A folder with this name");
    EXPECT_STREQ(newfolder_notice(1), "already exists.");
    EXPECT_TRUE(has("newfolder: mkdir \"" + parent + "/Drums\" failed: " + strerror(EEXIST) + "\n"));
    // Not shown while Riruve Select is away; shown once it is back.
    g_w.active = 0;
    newfolder_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(dialog_open(), 0);
    g_w.active = 1;
    newfolder_hook(b.at(), 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(dialog_open(), 1);
    EXPECT_TRUE(has("newfolder: notice \"A folder with this name already exists.\" -> 0\n"));
    // Once shown, the notice is cleared, so it does not come up again at the next hook call.
    EXPECT_STREQ(newfolder_notice(0), "");
    // The notice closes when another screen comes over the browser.
    dialog_thread_pass();
    // The first pass must leave the dialog open, as the browser is still in front; the next one
    // closes it only because over was set.
    EXPECT_EQ(dialog_open(), 1);
    g_w.over = 1;
    dialog_thread_pass();
    EXPECT_EQ(dialog_open(), 0);
}

TEST_F(NewFolder, OtherMkdirErrorsAndLongNames) {
    open_for_make();
    // The length is worked out from the parent, so the full path has 4101 characters wherever the
    // test root lies: 4100 for parent and name, and one for the slash.
    g_w.callback(std::string(4100 - parent.size(), 'n').c_str());
    EXPECT_STREQ(newfolder_notice(0), "The name is too long.");
    EXPECT_STREQ(newfolder_notice(1), "");
    // The folder is still empty, as the long name made nothing, so it can be removed; mkdir then
    // fails with ENOENT, whose text becomes the second line.
    rmdir(parent.c_str());
    g_w.callback("Drums");
    EXPECT_STREQ(newfolder_notice(0), "Could not make the folder.");
    EXPECT_STREQ(newfolder_notice(1), strerror(ENOENT));
}

} // namespace
