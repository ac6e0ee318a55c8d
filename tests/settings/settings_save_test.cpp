// Saving: a save that fails at any step leaves the old file whole; a killed writer never tears
// it; a failed save is logged once, told to the user once, and waits for the next change.
#include "screen/settings.h"
#include "sdcard.h"
#include "core/hostcall.h"
#include "fakeui.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A file the store wrote completely: every keyed row, the masks, then the kept line last.
bool whole(const std::string& text) {
    size_t keyed = 0;
    for (int i = 0; i < k_settings_rows; i++) keyed += settings_table()[i].key != nullptr;
    return text.rfind("projstorage=", 0) == 0 && count_of(text, "\n") == keyed + 6 + 2 &&
           text.size() > 9 && text.substr(text.size() - 9) == "keep=me!\n";
}

} // namespace

TEST(SettingsSave, FailureAtEachStepLeavesOldFile) {
    const struct {
        int step;
        const char* log;
    } steps[] = {
        {SETTINGS_STEP_OPEN, "settings: cannot write "},
        {SETTINGS_STEP_WRITE, "settings: save failed\n"},
        {SETTINGS_STEP_FLUSH, "settings: save failed\n"},
        {SETTINGS_STEP_FSYNC, "settings: save failed\n"},
        {SETTINGS_STEP_CLOSE, "settings: save failed\n"},
        {SETTINGS_STEP_RENAME, "settings: save failed\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        sd_card sd;
        const std::string in = sd.root.dir + "/data/UserContent";
        write_file(sd.conf(), "tunerpad7=1\nhomedir=" + in + "/A\n");
        settings_load();
        ASSERT_EQ(settings_save(), 1);
        std::string old = read_file(sd.conf());
        settings_set_row_value(43, 2);
        ASSERT_EQ(settings_set_dir(SETTINGS_DIR_HOME, (in + "/B").c_str()), 0);
        log_clear();
        settings_save_fail_at(s.step);
        EXPECT_EQ(settings_save(), 0);
        settings_save_fail_at(SETTINGS_STEP_NONE);
        EXPECT_EQ(read_file(sd.conf()), old);
        EXPECT_NE(access((sd.conf() + ".new").c_str(), F_OK), 0) << "a half-written .new stays behind";
        EXPECT_NE(log_text().find(s.log), std::string::npos) << log_text();
        EXPECT_EQ(log_text().find("settings: saved"), std::string::npos);
        ASSERT_EQ(settings_save(), 1);
        EXPECT_NE(read_file(sd.conf()).find("monitor=2\n"), std::string::npos);
        EXPECT_NE(read_file(sd.conf()).find("homedir=" + in + "/B\n"), std::string::npos);
    }
}

TEST(SettingsSave, PlantedLinkIsNotWrittenThrough) {
    sd_card sd;
    write_file(sd.conf(), "tunerpad7=1\n");
    std::string victim = sd.root.path("victim");
    write_file(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), (sd.conf() + ".new").c_str()), 0);
    settings_load();
    settings_set_row_value(43, 1);
    EXPECT_EQ(settings_save(), 1);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_NE(read_file(sd.conf()).find("monitor=1\n"), std::string::npos);
}

// Whether the host has its objects yet: the popup waits for them.
int g_host_ready = 1;
int settings_host_ready() { return g_host_ready; }

// The popup's job, run as the host's UI thread would; without the host's popup manager it says it
// was not shown, with the reason it was given.
struct ui_thread {
    host_ui_post_fn saved = g_hc.ui_post;
    ui_thread() {
        fakeui_clear();
        g_hc.ui_post = fakeui_post;
    }
    ~ui_thread() {
        fakeui_clear();
        g_hc.ui_post = saved;
    }
};

TEST(SettingsSave, FailedSaveTellsTheUserOnceAndWaitsForTheNextChange) {
    sd_card sd;
    ui_thread ui;
    write_file(sd.conf(), "tunerpad7=1\n");
    settings_load();
    ASSERT_EQ(settings_save(), 1);
    std::string old = read_file(sd.conf());
    sd.eject();
    log_clear();
    settings_set_row_value(43, 1);
    g_host_ready = 0;
    settings_save_tick(9000); // fails: no card; the host cannot show a popup yet
    settings_save_tick(9030);
    EXPECT_EQ(fakeui_pending(), 0u);
    g_host_ready = 1;
    settings_save_tick(10000);
    EXPECT_EQ(fakeui_pending(), 1u);
    EXPECT_EQ(fakeui_run(), 1);
    EXPECT_EQ(count_of(log_text(), "settings: popup \"Settings not saved\" (No SD card) not shown\n"), 1u)
        << log_text();
    // The host had no popup manager: shown again once a second, said once.
    settings_save_tick(10500);
    EXPECT_EQ(fakeui_pending(), 0u);
    settings_save_tick(11000);
    EXPECT_EQ(fakeui_run(), 1);
    EXPECT_EQ(count_of(log_text(), "settings: popup \"Settings not saved\" (No SD card) not shown\n"), 1u);

    // The card is back, yet nothing changed: no save until the next change, and no retry loop.
    sd.insert();
    for (uint64_t t = 11000; t <= 15000; t += 1000) {
        settings_save_tick(t);
        fakeui_run();
    }
    EXPECT_EQ(read_file(sd.conf()), old);
    EXPECT_EQ(count_of(log_text(), "settings: cannot write brinzo.conf (no SD card)\n"), 1u) << log_text();
    settings_set_row_value(43, 2);
    settings_save_tick(15030);
    EXPECT_NE(read_file(sd.conf()).find("monitor=2\n"), std::string::npos);
    EXPECT_EQ(count_of(log_text(), "settings: saved\n"), 1u);
    settings_save_tick(20000);
    EXPECT_EQ(fakeui_pending(), 0u) << "the popup of a streak that ended is still shown";

    // A new streak: told again, once however many changes fail within it.
    settings_save_fail_at(SETTINGS_STEP_FSYNC);
    for (int v = 0; v < 3; v++) {
        settings_set_row_value(43, v);
        settings_save_tick(21000 + 30 * (uint64_t)v);
        fakeui_run();
    }
    settings_save_fail_at(SETTINGS_STEP_NONE);
    EXPECT_EQ(count_of(log_text(), "settings: save failed\n"), 1u);
    EXPECT_EQ(count_of(log_text(), "settings: popup \"Settings not saved\" (Input/output error) not shown\n"), 1u)
        << log_text();
    settings_save_tick(22000);
    EXPECT_EQ(count_of(log_text(), "settings: saved\n"), 1u) << "retried without a change";
    settings_set_row_value(43, 1);
    settings_save_tick(22030);
    EXPECT_NE(read_file(sd.conf()).find("monitor=1\n"), std::string::npos);
}

TEST(SettingsSave, ReadOnlyCardGivesTheReasonInThePopup) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    sd_card sd;
    ui_thread ui;
    write_file(sd.conf(), "tunerpad7=1\n");
    settings_load();
    ASSERT_EQ(chmod(sd.mount.c_str(), 0555), 0);
    log_clear();
    settings_set_row_value(43, 1);
    settings_save_tick(1000);
    fakeui_run();
    chmod(sd.mount.c_str(), 0755);
    EXPECT_EQ(count_of(log_text(), "settings: popup \"Settings not saved\" (Permission denied) not shown\n"), 1u)
        << log_text();
}

TEST(SettingsSave, KilledWriterNeverTearsTheFile) {
    sd_card sd;
    write_file(sd.conf(), "tunerpad7=1\nkeep=me!\n");
    settings_load();
    const std::string in = sd.root.dir + "/data/UserContent";
    const std::string start = in + "/Start", odd = in + "/Odd", even = in + "/Even/Long";
    ASSERT_EQ(settings_set_dir(SETTINGS_DIR_HOME, start.c_str()), 0);
    ASSERT_EQ(settings_save(), 1);
    ASSERT_TRUE(whole(read_file(sd.conf())));
    for (int round = 0; round < 40; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; i++) {
                settings_set_row_value(43, i % 3);
                settings_set_dir(SETTINGS_DIR_HOME, i % 2 ? odd.c_str() : even.c_str());
                settings_save();
            }
        }
        usleep(2000 + (round % 10) * 700);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::string text = read_file(sd.conf());
        ASSERT_TRUE(whole(text)) << "round " << round << ":\n" << text;
    }
}

TEST(SettingsSave, InitStartsThreadThatSavesChanges) {
    sd_card sd;
    write_file(sd.conf(), "tunerpad7=1\n");
    // In a child, so the thread it starts does not outlive this test in the test process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        settings_init();
        settings_set_rearusb(1);
        for (int i = 0; i < 500; i++) {
            if (read_file(sd.conf()).find("rearusb=1\n") != std::string::npos) _exit(0);
            usleep(10000);
        }
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << log_text();
    EXPECT_NE(log_text().find("settings: loaded " + sd.conf()), std::string::npos);
}
