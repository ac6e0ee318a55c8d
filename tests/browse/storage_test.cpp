/*
 * Checks which drive and folder a browser or save screen starts on, using a fake browser object in
 * memory and host functions that record their calls. A test sets the settings rows and the
 * browser's drive bit, then calls a hook the way the host would when a screen is enabled. Drive
 * switches happen inside the hook and can be checked at once, while folder navigation and the save
 * screens' drive go through jobs that run_ui() executes. Settings row 8 holds the sample drive and
 * row 2 the project drive, each 0 for Internal, 1 for External and 2 for Last Used; row 9 turns
 * the home folder on.
 */
#include "core/log.h"
#include "files/browse.h"
#include "files/storage.h"
#include "fixture.h"
#include "screen/settings.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The pieces are linked by SetUp: obj points to record and model, and model points to list. The
// hooks follow those pointers, so all four must live as long as the test.
struct fake_browser {
    alignas(16) uint8_t obj[0x1400] = {};
    alignas(16) uint8_t record[0x100] = {};
    alignas(16) uint8_t model[0x200] = {};
    alignas(16) uint8_t list[0x40] = {};
    uint64_t at() const { return (uint64_t)obj; }
};

// The host fakes are plain functions without a context argument and reach the current test's
// browser through this pointer.
fake_browser* g_b;
// What the service reports as the visible screen; 0 means that none is.
uint64_t g_vt;
bool g_setter_flips; // the host's setter already moves the drive bit

// An unexpected address becomes "?", so a wrong object pointer fails the string comparison.
std::string obj_name(uint64_t o) {
    if (o == g_b->at()) return "browser";
    if (o == g_b->at() + storage_off::drive_switch_obj) return "switch";
    return "?";
}
void drive_set(uint64_t obj, uint64_t d) {
    rec("set:" + obj_name(obj) + "," + std::to_string(d));
    // The bit is the inverse of the drive argument: setting drive 1 (External) stores 0, and drive
    // 0 (Internal) stores 1.
    if (g_setter_flips) put<uint32_t>(g_b->record, storage_off::drive_bit, (uint32_t)!d);
}
// Records but never moves the drive bit, so a browser stays on its old drive after a switch unless
// the test changes the bit.
void drive_switch(uint64_t obj, uint64_t d) { rec("switch:" + obj_name(obj) + "," + std::to_string(d)); }
// Records the drive byte found in the screen at this moment, which proves that the byte was
// written before the host was asked to apply it.
void apply_sample(uint64_t s) { rec("apply_sample:" + std::to_string(get<uint8_t>((void*)s, storage_off::sample_drive))); }
void apply_project(uint64_t s) { rec("apply_project:" + std::to_string(get<uint8_t>((void*)s, storage_off::project_drive))); }
void path_from(host_string* path, const host_string* text) { g_hc.string_assign(path, text->text); }
void list_folder(uint64_t list, const host_string* path) {
    rec(std::string("list:") + (list == (uint64_t)g_b->list ? "" : "?") + path->text);
}
// mode_word is expected to be the address of the browser's mode field, not its value.
void open_folder(uint64_t model, uint64_t mode_word, const host_string* path) {
    rec(std::string("open:") + (model == (uint64_t)g_b->model ? "" : "?") +
        (mode_word == g_b->at() + storage_off::mode ? "" : "?") + path->text);
}
const storage_services k_fakes = {[](uint64_t) { return g_vt; }};

struct Storage : ::testing::Test {
    test_root root;
    fake_browser b;
    std::string home;
    // The defaults are neutral: both drives on Last Used, home folder off, browser visible and
    // free to choose a drive. A test therefore changes just the settings it is about.
    void SetUp() override {
        lay_host();
        fake_host& h = host();
        fakehost_fn(h, storage_off::drive_set, drive_set);
        fakehost_fn(h, storage_off::drive_switch, drive_switch);
        fakehost_fn(h, storage_off::apply_sample, apply_sample);
        fakehost_fn(h, storage_off::apply_project, apply_project);
        fakehost_fn(h, storage_off::path_from_string, path_from);
        fakehost_fn(h, storage_off::list_folder, list_folder);
        fakehost_fn(h, storage_off::open_folder, open_folder);
        storage_attach_for_test(h.base);
        storage_reset_for_test();
        storage_set_services_for_test(&k_fakes);
        browse_reset_for_test();
        g_b = &b;
        g_vt = 0;
        g_setter_flips = false;
        put<uint64_t>(b.obj, storage_off::drive_state, (uint64_t)b.record);
        put<uint64_t>(b.obj, storage_off::model, (uint64_t)b.model);
        put<uint64_t>(b.model, storage_off::model_list, (uint64_t)b.list);
        put<uint16_t>(b.obj, storage_off::visible, 2);
        put<uint32_t>(b.record, storage_off::can_choose, 1);
        home = root.path("data/UserContent/Samples");
        mkdir(home.c_str(), 0755);
        settings_set_row_value(8, 2);
        settings_set_row_value(2, 2);
        settings_set_row_value(9, 0);
        settings_set_dir(SETTINGS_DIR_HOME, "");
    }
    // The home folder setting and the services pointer outlive the fixture, so they are cleared
    // for the next test.
    void TearDown() override {
        storage_set_services_for_test(nullptr);
        settings_set_dir(SETTINGS_DIR_HOME, "");
        browse_reset_for_test();
    }
    void drive_bit(int d) { put<uint32_t>(b.record, storage_off::drive_bit, (uint32_t)d); }
    // The " (tid " after the head ties the match to the end of the message while leaving the
    // thread number open.
    bool logged(const std::string& head) {
        return log_text().find(head + " (tid ") != std::string::npos;
    }
};

TEST_F(Storage, LastUsedLeavesTheBrowserWhereItWas) {
    drive_bit(1);
    storage_fsel_hook(b.at(), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(ui_pending(), 0u);
    EXPECT_EQ(browse_current(), b.at()); // the row memory still hears of it
}

TEST_F(Storage, StartDriveSwitchesWhenTheOtherDriveCanBeChosen) {
    settings_set_row_value(8, 1); // samples: External
    drive_bit(1);
    storage_fsel_hook(b.at(), 1);
    // Bit 1 means Internal and the setting wants External. The fake setter leaves the bit alone,
    // so the hook goes on to the second host call.
    EXPECT_EQ(joined(), "set:switch,1 switch:browser,1");
    EXPECT_TRUE(logged("storage: browser mode 0 -> External"));
    // Already on it, or no choice offered: nothing.
    calls().clear();
    drive_bit(0);
    storage_fsel_hook(b.at(), 1);
    drive_bit(1);
    // The bit says Internal again, so a switch is wanted, but the record offers no choice of
    // drive.
    put<uint32_t>(b.record, storage_off::can_choose, 0);
    storage_fsel_hook(b.at(), 1);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Storage, TheSetterAloneMayBeEnough) {
    settings_set_row_value(8, 0);
    drive_bit(0);
    g_setter_flips = true;
    storage_fsel_hook(b.at(), 1);
    // The setter stored bit 1 for drive 0, the hook found the browser already on Internal, and the
    // second call was left out.
    EXPECT_EQ(joined(), "set:switch,0");
    EXPECT_TRUE(logged("storage: browser mode 0 -> Internal"));
}

TEST_F(Storage, TheProjectBrowserFollowsTheProjectSetting) {
    put<uint32_t>(b.obj, storage_off::mode, 2);
    settings_set_row_value(8, 1);
    drive_bit(1);
    storage_fsel_hook(b.at(), 1);
    EXPECT_TRUE(calls().empty());
    settings_set_row_value(2, 1);
    // The second hook is entered with an address inside the object and has to step back by
    // second_entry; the names "switch" and "browser" in the record show that it did.
    storage_fsel2_hook(b.at() + storage_off::second_entry, 1);
    EXPECT_EQ(joined(), "set:switch,1 switch:browser,1");
    EXPECT_TRUE(logged("storage: browser mode 2 -> External"));
}

TEST_F(Storage, OnlyOpeningsFromAKnownScreenAreChanged) {
    settings_set_row_value(8, 1);
    drive_bit(1);
    // The poll remembers the last visible screen, and the hook judges an opening by it. Where no
    // poll has run since the reset, as in the tests above, the opening is changed.
    g_vt = 0x6e1d000; // inside another browser page
    storage_poll_pass();
    storage_fsel_hook(b.at(), 1);
    EXPECT_TRUE(calls().empty());
    g_vt = 0; // nothing visible: the last screen stays
    storage_poll_pass();
    EXPECT_EQ(storage_last_screen(), 0x6e1d000u);
    g_vt = 0x6e23e38; // SEQ
    storage_poll_pass();
    storage_fsel_hook(b.at(), 1);
    EXPECT_EQ(joined(), "set:switch,1 switch:browser,1");
    // Disabling never changes anything.
    calls().clear();
    storage_fsel_hook(b.at(), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Storage, RiruveSelectOpensOnTheHomeFolder) {
    settings_set_row_value(9, 1);
    ASSERT_EQ(settings_set_dir(SETTINGS_DIR_HOME, home.c_str()), 0);
    drive_bit(0);
    storage_fsel_hook(b.at(), 1);
    // The home folder lies on the internal drive while bit 0 says External, so the drive is
    // switched first, even with Start Drive on Last Used.
    EXPECT_EQ(joined(), "set:switch,0 switch:browser,0");
    calls().clear();
    EXPECT_EQ(run_ui(), 1);
    // The list is filled before the folder is opened, both with the home path.
    EXPECT_EQ(joined(), "list:" + home + " open:" + home);
    EXPECT_TRUE(logged("storage: Riruve Select -> home " + home));
    EXPECT_EQ(live_strings(), 0);
    // Hidden by the time the job runs: no navigation.
    calls().clear();
    storage_fsel_hook(b.at(), 1);
    // Hidden between posting and running, so the job has to check the visible field itself.
    put<uint16_t>(b.obj, storage_off::visible, 0);
    calls().clear();
    run_ui();
    EXPECT_TRUE(calls().empty());
}

TEST_F(Storage, HomeFolderIsForTheSampleBrowserOnly) {
    settings_set_row_value(9, 1);
    settings_set_dir(SETTINGS_DIR_HOME, home.c_str());
    // Mode 1 is not the sample browser, so the enabled home folder is passed over.
    put<uint32_t>(b.obj, storage_off::mode, 1);
    storage_fsel_hook(b.at(), 1);
    EXPECT_EQ(ui_pending(), 0u);
    EXPECT_TRUE(calls().empty()); // project Start Drive is Last Used
}

TEST_F(Storage, AHomeFolderOnAMissingCardFallsBackToTheStartDrive) {
    settings_set_row_value(9, 1);
    settings_set_row_value(8, 0);
    // Storing a folder that does not exist succeeds; its absence is noticed when the browser
    // opens.
    ASSERT_EQ(settings_set_dir(SETTINGS_DIR_HOME, (root.dir + "/media/brinzo-no-card/Home").c_str()), 0);
    drive_bit(0);
    storage_fsel_hook(b.at(), 1);
    EXPECT_EQ(ui_pending(), 0u);
    EXPECT_EQ(joined(), "set:switch,0 switch:browser,0");
    EXPECT_TRUE(logged("storage: browser mode 0 -> Internal"));
}

TEST_F(Storage, SaveScreensStartOnTheChosenDrive) {
    alignas(16) static uint8_t project[0x1100], sample[0x1100];
    put<uint16_t>(project, storage_off::visible, 2);
    put<uint16_t>(sample, storage_off::visible, 2);
    // 7 is neither drive, so any write by the hooks or jobs would be visible.
    project[storage_off::project_drive] = 7;
    sample[storage_off::sample_drive] = 7;
    // Last Used, or a disable: no job.
    storage_psave_hook((uint64_t)project, 1);
    storage_ssave_shown((uint64_t)sample);
    settings_set_row_value(2, 0);
    storage_psave_hook((uint64_t)project, 0);
    EXPECT_EQ(ui_pending(), 0u);
    storage_psave2_hook((uint64_t)project + storage_off::second_entry, 1);
    settings_set_row_value(8, 1);
    storage_ssave_shown((uint64_t)sample);
    EXPECT_EQ(run_ui(), 2);
    // The jobs ran in posting order: row 2 gave the project screen 0, row 8 gave the sample screen
    // 1.
    EXPECT_EQ(joined(), "apply_project:0 apply_sample:1");
    EXPECT_TRUE(logged("storage: project save -> Internal"));
    EXPECT_TRUE(logged("storage: riruve save -> External"));
    // The job reads the setting again: changed to Last Used meanwhile, nothing is written.
    calls().clear();
    storage_ssave_shown((uint64_t)sample);
    // Changed after the job was posted, so a job that carried the old value along would still
    // write 1 over the 7.
    settings_set_row_value(8, 2);
    sample[storage_off::sample_drive] = 7;
    run_ui();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(sample[storage_off::sample_drive], 7);
}

// A home folder on a removable drive the browser cannot switch to yet: the Start Drive rule.
TEST_F(Storage, AHomeFolderOnADriveThatCannotBeChosenUsesTheStartDrive) {
    const std::string card = root.path("media/SD");
    mkdir(card.c_str(), 0755);
    mkdir((card + "/Home").c_str(), 0755);
    settings_set_row_value(9, 1);
    settings_set_row_value(8, 0);
    ASSERT_EQ(settings_set_dir(SETTINGS_DIR_HOME, (card + "/Home").c_str()), 0);
    // The home folder is on the card and bit 1 says Internal, so reaching it needs a switch that
    // the record does not allow.
    put<uint32_t>(b.record, storage_off::can_choose, 0);
    drive_bit(1);
    storage_fsel_hook(b.at(), 1);
    EXPECT_EQ(ui_pending(), 0u);
    EXPECT_TRUE(calls().empty()); // and the Start Drive needs the choice too
    put<uint32_t>(b.record, storage_off::can_choose, 1);
    storage_fsel_hook(b.at(), 1);
    // With the choice back, the home folder wins over the Internal Start Drive: the browser goes
    // to External and the navigation job is queued.
    EXPECT_EQ(joined(), "set:switch,1 switch:browser,1");
    EXPECT_EQ(ui_pending(), 1u);
}

} // namespace
