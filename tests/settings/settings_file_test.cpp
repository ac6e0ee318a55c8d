// Reading brinzo.conf (legacy keys, migrations, bad lines, kept lines) and what is written back.
#include "screen/settings.h"
#include "sdcard.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

// Looks a row up by its key in the file, skipping rows with no key because a null pointer must not
// reach std::string. Gives -1 for an unknown key, so callers must pass a key the table has.
int row_of(const char* key) {
    const settings_row* rows = settings_table();
    for (int i = 0; i < k_settings_rows; i++)
        if (rows[i].key && std::string(rows[i].key) == key) return i;
    return -1;
}

// The whole file the store must write for the defaults with the given rows changed.
std::string expected_file(const std::map<int, int>& changed, const std::string& tail = "") {
    // Lines follow the table's order, which makes an exact comparison of the whole file possible.
    // The map goes from row index to the value in memory, not to the text in the file.
    const settings_row* rows = settings_table();
    std::string out;
    for (int i = 0; i < k_settings_rows; i++) {
        if (!rows[i].key) continue;
        int v = changed.count(i) ? changed.at(i) : rows[i].def;
        // Row 16 is chopwarn, stored doubled: 1 in memory becomes chopwarn=2. The reader takes a 1
        // in the file as 0, so an undoubled value would be lost on the next load.
        out += std::string(rows[i].key) + "=" + std::to_string(i == 16 ? 2 * v : v) + "\n";
    }
    out += "fxoff=0\nseqnamesoff=0\ntrknamesoff=0\nsubnamesoff=0\npadnamesoff=0\ninsfxoff=0\n";
    return out + tail;
}

// Every row except those named keeps its default.
void expect_defaults_except(const std::map<int, int>& changed) {
    // Goes through rows without a key as well, so a line that disturbs some unrelated setting
    // fails here. Values are the ones in memory, so row 16 is not doubled.
    for (int i = 0; i < k_settings_rows; i++) {
        int want = changed.count(i) ? changed.at(i) : settings_table()[i].def;
        EXPECT_EQ(settings_row_value(i), want) << "row " << i << " " << settings_table()[i].label;
    }
}

// One file to read and what must follow from it. The texts may hold the placeholders that rooted()
// expands, since the cases are built before a test has a root.
struct file_case {
    const char* name;
    std::string file;
    // Rows that differ from their defaults after reading (the rest must keep theirs).
    std::map<int, int> rows;
    // Runs after the load and before the save, so it can look at whether reading alone left a save
    // pending. May be empty.
    std::function<void()> check;
    // Text the saved file ends with after the known keys (kept lines, paths).
    std::string tail;
    const char* log_has;
};

// Must stand before k_cases, which uses it while being built: within one file, such objects are
// initialised in order of definition.
const std::string k_long(300, 'q');
std::string g_root; // the current case's test root

// An internal template two characters past the limit (its line still fits the line buffer).
std::string long_template() {
    // Pads to 201 characters in all, so the root must leave room: a longer prefix would make the
    // unsigned subtraction wrap. With "template=" in front the line has 210 characters, below the
    // 214 that a line may hold.
    const std::string in = g_root + "/data/UserContent/";
    return in + std::string(201 - in.size(), 't');
}

// "@" becomes the test root, "\x01" the long template and "\x02" its first 199 characters.
std::string rooted(const std::string& text) {
    // Works character by character on a std::string, so a NUL in a case's file passes through
    // unchanged. Every "@" is replaced, which means a case cannot hold a literal one.
    std::string out;
    for (char ch : text) {
        if (ch == '@') out += g_root;
        else if (ch == '\x01') out += long_template();
        else if (ch == '\x02') out += long_template().substr(0, 199);
        else out += ch;
    }
    return out;
}

// Files that carry tunerpad7 switch off the step that puts the tuner on pad 7 and so show only
// their own effect. Row numbers are table indexes: 43 is monitor, 49, 50, 52 and 53 hold the
// shortcuts of pads 3, 4, 6 and 7, and 56 that of pad 13.
const std::vector<file_case> k_cases = {
    {"monitor alone: storage copied to projstorage, tuner on pad 7, rewritten at once",
     "monitor=1\n", {{43, 1}}, [] { EXPECT_EQ(settings_monitor(), 1); EXPECT_EQ(settings_project_storage(), 2);
         // The save is pending because the load itself added values the file lacked. Shortcut 8 is
         // the one the test adds to the expected rows at index 53.
         EXPECT_EQ(settings_shortcut(7), 8); EXPECT_TRUE(settings_save_pending()); }, "", "settings: loaded "},
    {"chopwarn=1 reads as After Edits", "chopwarn=1\ntunerpad7=1\n", {},
     [] { EXPECT_EQ(settings_chop_warn(), 0); EXPECT_FALSE(settings_save_pending()); }, "", nullptr},
    {"chopwarn=2 reads as Always", "chopwarn=2\ntunerpad7=1\n", {{16, 1}},
     [] { EXPECT_EQ(settings_chop_warn(), 1); }, "", nullptr},
    {"shiftpad4=2 has no name and thrmax=4 is out of range", "shiftpad4=2\nthrmax=4\ntunerpad7=1\n", {},
     [] { EXPECT_EQ(settings_shortcut(4), 0); EXPECT_EQ(settings_threshold_max(), 16); }, "", nullptr},
    {"shiftpad4=3 and thrmax=3 are taken", "shiftpad4=3\nthrmax=3\ntunerpad7=1\n", {{50, 3}, {17, 3}},
     [] { EXPECT_EQ(settings_threshold_max(), 128); }, "", nullptr},
    {"padmixshift=3 without shiftpad keys gives Shift+Pad 3 Mixer", "padmixshift=3\ntunerpad7=1\n", {{49, 4}},
     [] { EXPECT_EQ(settings_shortcut(3), 4); }, "", nullptr},
    {"countinshift=6 also turns Shift+Pad 4 off and puts Count-In on pad 6",
     "padmixshift=3\ncountinshift=6\ntunerpad7=1\n", {{49, 4}, {50, 5}, {52, 2}},
     [] { EXPECT_EQ(settings_shortcut(6), 2); EXPECT_EQ(settings_shortcut(4), 5); }, "", nullptr},
    {"legacy pads are ignored once any shiftpad key is present",
     "padmixshift=3\ncountinshift=6\nshiftpadfx=1\ntunerpad7=1\n", {{61, 1}}, nullptr, "", nullptr},
    {"followpad and countinpad go through their pad lists", "followpad=5\ncountinpad=8\ntunerpad7=1\n",
     {{52, 1}, {50, 5}, {56, 2}}, [] { EXPECT_EQ(settings_shortcut(6), 1); EXPECT_EQ(settings_shortcut(13), 2); },
     "", nullptr},
    {"sampleopens and padfxopens without the button keys", "sampleopens=1\npadfxopens=1\ntunerpad7=1\n",
     {{59, 0}, {60, 0}}, nullptr, "", nullptr},
    {"sampleopens is ignored when padfxbutton is present", "sampleopens=1\npadfxbutton=3\ntunerpad7=1\n",
     {{60, 3}}, nullptr, "", nullptr},
    {"storage=3 gives Last Used and Home Folder", "storage=3\ntunerpad7=1\n", {{9, 1}},
     [] { EXPECT_EQ(settings_storage(), 2); EXPECT_EQ(settings_riruve_home(), 1); }, "", nullptr},
    {"projstorage present is not copied from storage", "storage=0\nprojstorage=1\ntunerpad7=1\n",
     {{8, 0}, {2, 1}}, nullptr, "", nullptr},
    {"an unknown line is written back after the known keys", "foo=bar\nmonitor=2\ntunerpad7=1\n", {{43, 2}},
     nullptr, "foo=bar\n", nullptr},
    {"an unknown last line without newline gets one", "tunerpad7=1\nfoo=bar", {}, nullptr, "foo=bar\n", nullptr},
    {"a 300-character line is dropped and the next read", "x=" + k_long + "\nmonitor=1\ntunerpad7=1\n",
     {{43, 1}}, nullptr, "", "settings: line too long, dropped\n"},
    // The rest after the buffer's worth starts with a known key: it must not be read as a line.
    {"a long line holding a NUL is dropped whole",
     "note=" + std::string(50, 'a') + std::string(1, '\0') + std::string(159, 'b') + "monitor=1\ntunerpad7=1\n",
     {}, nullptr, "", "settings: line too long, dropped\n"},
    // 214 characters and an LF is the longest line; a last line is measured as if it had its LF.
    {"a last line of 214 characters without LF is kept", "tunerpad7=1\nfoo=" + std::string(210, 'x'), {},
     nullptr, "foo=" + std::string(210, 'x') + "\n", nullptr},
    {"a last line of 215 characters without LF is dropped", "tunerpad7=1\nfoo=" + std::string(211, 'x'), {},
     nullptr, "", "settings: line too long, dropped\n"},
    {"lines without a readable key are neither read nor kept", "=5\nnokey\nmonitor=zz\ntunerpad7=1\n", {},
     nullptr, "", nullptr},
    {"To Seq off turns the looper off", "overdub=1\ntunerpad7=1\n", {}, nullptr, "", nullptr},
    {"tunerpad7 present leaves pad 7 alone", "shiftpad7=0\ntunerpad7=0\n", {{53, 0}, {90, 0}},
     [] { EXPECT_FALSE(settings_save_pending()); }, "", nullptr},
    {"masks are cut to their bits; bad or out-of-range ones ignored",
     "fxoff=4294967295\ninsfxoff=4294967295\ntrknamesoff=abc\npadnamesoff=4294967296\nseqnamesoff=-1\n"
     "subnamesoff=1023\ntunerpad7=1\n",
     {}, [] {
         // 4294967295 is 32 set bits. This mask keeps the lower 28, the next one keeps all 32.
         EXPECT_EQ(settings_mask(SETTINGS_MASK_FX), 0x0fffffffu);
         EXPECT_EQ(settings_mask(SETTINGS_MASK_INS), 0xffffffffu);
         EXPECT_EQ(settings_mask(SETTINGS_MASK_TRK), 0u);
         // 4294967296 is one more than 32 bits can hold; it is ignored as a whole, not wrapped or
         // cut. The -1 for the next mask likewise must not turn into all bits set.
         EXPECT_EQ(settings_mask(SETTINGS_MASK_PAD), 0u);
         EXPECT_EQ(settings_mask(SETTINGS_MASK_SEQ), 0u);
         // 1023 sets bits 0 to 9, so name 9 is hidden and name 10 is the first one still shown.
         EXPECT_EQ(settings_name_hidden(1, 9), 1);
         EXPECT_EQ(settings_name_hidden(1, 10), 0);
         EXPECT_EQ(settings_fx_hidden(27), 1);
         EXPECT_EQ(settings_fx_hidden(28), 0);
         EXPECT_EQ(settings_insfx_hidden(31), 1);
     }, "", nullptr},
    // "@" stands for the test's root, under which the internal root and the drives lie.
    {"paths must be on a drive, without ..; a long folder is ignored",
     "template=Projects/a.xpj\nxpdir=@/media/SD/../../etc\nhomedir=@/media/SD/Riruves\r\n"
     "xpdir=@/data/UserContent/" + std::string(109, 'x') + "\ntunerpad7=1\n",
     {}, [] {
         char buf[256];
         EXPECT_EQ(settings_template(buf, sizeof buf), 0);
         EXPECT_EQ(settings_export_dir(buf, sizeof buf), 0);
         EXPECT_EQ(settings_home_dir(buf, sizeof buf), 1);
         // The homedir line ends in CR and LF; the CR must not become part of the folder.
         EXPECT_EQ(std::string(buf), g_root + "/media/SD/Riruves");
     }, "homedir=@/media/SD/Riruves\n", "settings: xpdir ignored, not on a drive: @/media/SD/../../etc\n"},
    {"folders and templates off the drives are ignored",
     "xpdir=/etc\ntemplate=/etc/x.xpj\nhomedir=@/media/\ntunerpad7=1\n", {}, [] {
         char buf[256];
         EXPECT_EQ(settings_template(buf, sizeof buf), 0);
         EXPECT_EQ(settings_export_dir(buf, sizeof buf), 0);
         EXPECT_EQ(settings_home_dir(buf, sizeof buf), 0);
         for (const char* line : {"settings: xpdir ignored, not on a drive: /etc\n",
                                  "settings: template ignored, not on a drive: /etc/x.xpj\n"})
             EXPECT_NE(log_text().find(line), std::string::npos) << line;
     }, "", "settings: homedir ignored, not on a drive: @/media/\n"},
    {"a drive folder and an internal template are kept",
     "xpdir=@/media/SD/Exports\ntemplate=@/data/UserContent/Projects/a.xpj\ntunerpad7=1\n", {}, [] {
         char buf[256];
         // The file gives xpdir before template, yet the expected tail has template first: the
         // store writes paths in its own order.
         EXPECT_EQ(settings_export_dir(buf, sizeof buf), 1);
         EXPECT_EQ(std::string(buf), g_root + "/media/SD/Exports");
         EXPECT_EQ(settings_template(buf, sizeof buf), 1);
         EXPECT_EQ(std::string(buf), g_root + "/data/UserContent/Projects/a.xpj");
     }, "template=@/data/UserContent/Projects/a.xpj\nxpdir=@/media/SD/Exports\n", nullptr},
    {"a template is cut at 199 characters", "template=\x01\ntunerpad7=1\n", {},
     [] {
         char buf[300];
         EXPECT_EQ(settings_template(buf, sizeof buf), 1);
         EXPECT_EQ(std::string(buf), long_template().substr(0, 199));
         // A buffer of size 0 has no room even for the terminator, so the answer is 0 although a
         // template is set.
         EXPECT_EQ(settings_template(buf, 0), 0);
     }, "template=\x02\n", nullptr},
};

} // namespace

TEST(SettingsFile, CasesReadAndWriteBack) {
    for (const file_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        sd_card sd;
        g_root = sd.root.dir;
        const std::string file = rooted(c.file), tail = rooted(c.tail);
        write_file(sd.conf(), file);
        settings_load();
        std::map<int, int> rows = c.rows;
        // Every file without tunerpad7 gets the tuner on pad 7.
        if (c.file.find("tunerpad7") == std::string::npos) rows.emplace(53, 8);
        expect_defaults_except(rows);
        // A null check makes an empty std::function, and calling one throws.
        if (c.check) c.check();
        if (c.log_has) {
            EXPECT_NE(log_text().find(rooted(c.log_has)), std::string::npos) << log_text();
        }
        if (c.file.find("fxoff") != std::string::npos || c.file.find("template=") != std::string::npos) {
            // Masks and paths take their own lines; the rest of the file is still exact.
            ASSERT_EQ(settings_save(), 1);
            std::string got = read_file(sd.conf());
            // Compares only the rows before the masks, with both texts cut at the same length.
            EXPECT_EQ(got.substr(0, expected_file(rows).find("fxoff=")),
                      expected_file(rows).substr(0, expected_file(rows).find("fxoff=")));
            ASSERT_GE(got.size(), tail.size());
            EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
            continue;
        }
        // Saves even when nothing is pending: the chopwarn=1 case has no pending save after its
        // load, yet the file must come back with every key written.
        ASSERT_EQ(settings_save(), 1);
        EXPECT_EQ(read_file(sd.conf()), expected_file(rows, tail));
        EXPECT_NE(log_text().find("settings: saved\n"), std::string::npos);
    }
}

TEST(SettingsFile, ChopwarnAlwaysIsWrittenDoubled) {
    sd_card sd;
    write_file(sd.conf(), "tunerpad7=1\n");
    settings_load();
    settings_set_row_value(row_of("chopwarn"), 1);
    ASSERT_EQ(settings_save(), 1);
    EXPECT_NE(read_file(sd.conf()).find("\nchopwarn=2\n"), std::string::npos);
}

TEST(SettingsFile, KeptLineSurvivesRepeatedLoadsOnce) {
    sd_card sd;
    write_file(sd.conf(), "foo=bar\ntunerpad7=1\n");
    // Each load reads back what the previous round saved. If kept lines piled up in memory across
    // loads, the second file would hold foo=bar twice.
    for (int round = 0; round < 3; round++) {
        settings_load();
        settings_set_row_value(43, round % 3);
        ASSERT_EQ(settings_save(), 1);
    }
    std::string text = read_file(sd.conf());
    // First and last hit being the same rules out a second copy, but also holds if the line is
    // gone; the next check covers that.
    EXPECT_EQ(text.find("foo=bar\n"), text.rfind("foo=bar\n"));
    EXPECT_EQ(text.substr(text.size() - 8), "foo=bar\n");
}

TEST(SettingsFile, KeptLinesStopAt1024Bytes) {
    sd_card sd;
    std::string file;
    for (int i = 0; i < 10; i++) file += "unknown" + std::to_string(i) + "=" + std::string(90, 'k') + "\n";
    // 1000 bytes so far: a 24-byte line fills the buffer exactly, the next does not fit.
    file += "exact=" + std::string(17, 'e') + "\n";
    // Needs 4 bytes with its newline while none are left. It is dropped and the lines before it
    // stay.
    file += "x=y";
    write_file(sd.conf(), "tunerpad7=1\n" + file);
    settings_load();
    std::string log = log_text();
    EXPECT_NE(log.find("settings: no space, dropped line: x=y\n"), std::string::npos) << log;
    EXPECT_NE(log.find("template='', 1024 bytes of other keys)\n"), std::string::npos) << log;
    ASSERT_EQ(settings_save(), 1);
    std::string text = read_file(sd.conf());
    // The saved file must end in the ten lines and the exact one, so the dropped x=y leaves no
    // trace behind them.
    EXPECT_EQ(text.substr(text.size() - 1024), file.substr(0, 1024));
}

TEST(SettingsFile, MissingCardOrFileKeepsDefaults) {
    {
        sd_card sd(false);
        // Makes monitor differ from its default first, so the check below proves that a load
        // without a card resets the rows rather than leaving them as they were.
        settings_set_row_value(43, 1);
        settings_load();
        expect_defaults_except({});
        EXPECT_NE(log_text().find("settings: no SD card, defaults\n"), std::string::npos);
        EXPECT_EQ(settings_save(), 0);
        EXPECT_NE(log_text().find("settings: cannot write brinzo.conf (no SD card)\n"), std::string::npos);
    }
    {
        sd_card sd;
        settings_load();
        expect_defaults_except({});
        EXPECT_NE(log_text().find("settings: no " + sd.conf() + ", defaults\n"), std::string::npos);
    }
}

TEST(SettingsFile, ExportDirRefusals) {
    sd_card sd;
    const std::string in = sd.root.dir + "/data/UserContent";
    write_file(sd.conf(), "xpdir=" + in + "/Exports\ntunerpad7=1\n");
    settings_load();
    char buf[200];
    struct {
        std::string path;
        int result;
    } const cases[] = {
        {in + "/" + std::string(109 - in.size(), 'e'), -1},
        {in + "/two\nlines", -1},
        {in + "/carriage\rreturn", -1}, // the reader would cut it there
        {"relative/folder", -1},
        {in + "/../../etc", -1},
        {"/etc", -1},
        {sd.root.dir + "/media/", -1},
        {sd.root.dir + "/media/./etc", -1},
        {sd.root.dir + "/data/UserContentX", -1},
        {in + "/Exports", 0},
    };
    // Of the refused paths the first is 110 characters, one too many, and the "X" one only shares
    // its beginning with the internal root: the folder name must match to its end. The last path
    // is accepted but equals the current folder, so it too must cause neither a save nor a redraw.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        uint32_t redraw = settings_redraw_count();
        EXPECT_EQ(settings_set_export_dir(c.path.c_str()), c.result);
        settings_export_dir(buf, sizeof buf);
        EXPECT_EQ(std::string(buf), in + "/Exports");
        EXPECT_FALSE(settings_save_pending());
        EXPECT_EQ(settings_redraw_count(), redraw);
    }
    // The slash and the filler bring the path to 109 characters, the longest that is taken.
    std::string longest = in + "/" + std::string(108 - in.size(), 'e');
    ASSERT_EQ(longest.size(), 109u);
    EXPECT_EQ(settings_set_export_dir(longest.c_str()), 0);
    EXPECT_TRUE(settings_save_pending());
    settings_export_dir(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), longest);
    // A drive's root and the folders below it are drive folders; the internal root itself too.
    EXPECT_EQ(settings_set_dir(SETTINGS_DIR_HOME, sd.mount.c_str()), 0);
    EXPECT_EQ(settings_set_dir(SETTINGS_DIR_HOME, in.c_str()), 0);
    const std::string home = sd.mount + "/ZOR-Riruve/Riruves";
    EXPECT_EQ(settings_set_dir(SETTINGS_DIR_HOME, home.c_str()), 0);
    // Eight bytes hold seven characters and the terminator. A cut path still returns 1, so the
    // result does not tell the caller that it was cut.
    EXPECT_EQ(settings_home_dir(buf, 8), 1);
    EXPECT_EQ(std::string(buf), home.substr(0, 7));
    EXPECT_EQ(settings_set_template("/etc/x.xpj"), -1);
    EXPECT_NE(log_text().find("settings: template refused, not on a drive: /etc/x.xpj\n"), std::string::npos);
}

// The file reader ends a value at CR as at LF: a template holding one would come back cut.
TEST(SettingsFile, TemplateWithALineEndIsRefused) {
    sd_card sd;
    const std::string projects = sd.root.dir + "/data/UserContent/Projects";
    write_file(sd.conf(), "template=" + projects + "/a.xpj\ntunerpad7=1\n");
    settings_load();
    EXPECT_EQ(settings_set_template((projects + "/b\r.xpj").c_str()), -1);
    EXPECT_EQ(settings_set_template((projects + "/b\n.xpj").c_str()), -1);
    EXPECT_FALSE(settings_save_pending());
    char buf[256];
    ASSERT_EQ(settings_template(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), projects + "/a.xpj");
}

TEST(SettingsFile, SettersMarkOnlyRealChanges) {
    sd_card sd;
    // toseq=1 is needed with overdub=1, since overdub reads as off while To Seq is off.
    write_file(sd.conf(), "tunerpad7=1\ntoseq=1\noverdub=1\n");
    settings_load();
    ASSERT_FALSE(settings_save_pending());
    uint32_t redraw = settings_redraw_count();
    settings_set_overdub(1);
    settings_set_scale(3, 5);   // out of range for Scale Oct (0-4)
    settings_set_scale(8, 0);   // no such scale value
    settings_set_export(1, -1);
    settings_set_resample_kfx(1); // "On" is already 0
    EXPECT_FALSE(settings_save_pending());
    EXPECT_EQ(settings_redraw_count(), redraw);
    settings_set_toseq(0);
    EXPECT_EQ(settings_overdub(), 0);
    EXPECT_TRUE(settings_save_pending());
    // Turning To Seq off also clears the overdub, and the count goes up by two in that single
    // call.
    EXPECT_EQ(settings_redraw_count(), redraw + 2);
    settings_set_resample_tail(99);
    // 99 is brought down to the upper limit of 10, whereas the scale setter ignores what is out of
    // range.
    EXPECT_EQ(settings_resample_tail(), 10);
    settings_set_scale(3, 4);
    EXPECT_EQ(settings_scale(3), 4);
    EXPECT_EQ(settings_scale(8), 0);
}
