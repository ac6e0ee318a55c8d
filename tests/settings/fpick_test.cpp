// Storage paths and the folder picker over a temporary tree standing in for the drives.
#include "files/umount.h"
#include "screen/fpick.h"
#include "sdcard.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <strings.h>
#include <vector>

namespace {

// Creates each parent before its child: "/a/b" makes "/a" at the second slash, then "/a/b" itself.
// The search starts at index 1 so the leading slash never yields an empty path. Results of mkdir
// are ignored, so folders that already exist are fine and calls may overlap.
void mkdirs(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// Reads just the first count entries, since count alone decides how much of names belongs to the
// current list.
std::vector<std::string> listed(const fpick_state& p) {
    std::vector<std::string> out;
    for (int i = 0; i < p.count.load(); i++) out.push_back(p.names[i]);
    return out;
}

// The parentheses value-initialise the state; the drawing test relies on a new picker starting
// with an empty path.
std::unique_ptr<fpick_state> picker() { return std::unique_ptr<fpick_state>(new fpick_state()); }

} // namespace

TEST(StoragePaths, SdCardFromMounts) {
    sd_card sd(false);
    std::string media = sd.root.path("media/");
    mkdirs(media + "SD CARD");
    // Of the four entries the third must win: the first is on another device, and the second has
    // the card's device but is mounted outside media/. The doubled backslash puts the table's
    // literal \040 into the file, which has to come back as a space.
    write_file(sd.mounts, "/dev/mmcblk0p1 " + media + "internal vfat rw 0 0\n"
                          "/dev/mmcblk1p1 /mnt/card vfat rw 0 0\n"
                          "/dev/mmcblk1p1 " + media + "SD\\040CARD vfat rw 0 0\n"
                          "/dev/mmcblk1p2 " + media + "second vfat rw 0 0\n");
    char buf[384];
    ASSERT_EQ(fpick_sd_mount(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), media + "SD CARD");
    // strlen(buf) leaves no room for the terminating null, so the size is exactly one byte too
    // small and the call must report no card rather than a cut path.
    EXPECT_EQ(fpick_sd_mount(buf, strlen(buf)), 0) << "a mount point that does not fit";
    // fpick_sd builds its path from the mount point without needing the folder to exist, while
    // fpick_sd_folder looks at the disk on each call, so its answer changes once mkdirs has run.
    EXPECT_EQ(std::string(fpick_sd()), media + "SD CARD/ZOR-Riruve");
    EXPECT_EQ(std::string(fpick_sd_folder()), media + "SD CARD") << "host folder missing: the drive root";
    mkdirs(media + "SD CARD/ZOR-Riruve");
    EXPECT_EQ(std::string(fpick_sd_folder()), media + "SD CARD/ZOR-Riruve");

    // Nothing named x or USB is ever created here: both functions go by where the path lies under
    // media/, and fpick_root cuts it after the first component there.
    EXPECT_EQ(fpick_is_ext((media + "x").c_str()), 1);
    EXPECT_EQ(fpick_is_ext(zov_path(ZOV_PATH_DATA_ROOT)), 0);
    EXPECT_EQ(std::string(fpick_root((media + "SD CARD/ZOR-Riruve/a").c_str())), media + "SD CARD");
    EXPECT_EQ(std::string(fpick_root((media + "USB").c_str())), media + "USB");
    EXPECT_EQ(std::string(fpick_root("/anything/else")), zov_path(ZOV_PATH_DATA_ROOT));

    // Ejecting rewrites only the mounts file and leaves the card's folder in place, so these
    // results prove that the table is read again and decides alone.
    sd.eject();
    EXPECT_EQ(fpick_sd_mount(buf, sizeof buf), 0);
    EXPECT_STREQ(fpick_sd(), "");
    EXPECT_STREQ(fpick_sd_folder(), "");
}

// Only the mount table's own four escapes are decoded, as the unmount decodes them: an octal
// separator or dot in a card's name stays as written.
TEST(StoragePaths, MountPointsDecodeOnlyTheTablesEscapes) {
    sd_card sd(false);
    std::string media = sd.root.path("media/");
    write_file(sd.mounts, "/dev/mmcblk1p1 " + media + "a\\057b\\011c\\134d\\056 vfat rw 0 0\n");
    char buf[384];
    ASSERT_EQ(fpick_sd_mount(buf, sizeof buf), 1);
    // Tab (\011) and backslash (\134) are decoded, while \057 and \056 stay as four characters
    // each. Turning \057 into a slash would split one name into two path components.
    EXPECT_EQ(std::string(buf), media + "a\\057b\tc\\d\\056");
    char decoded[512];
    const std::string field = media + "a\\057b\\011c\\134d\\056";
    ASSERT_EQ(umount_decode(field.c_str(), decoded, sizeof decoded), 1);
    EXPECT_EQ(std::string(decoded), std::string(buf)) << "the two readers agree";
}

// Lines longer than any read buffer: a long mount point is read whole, and the rest of a long
// line is never taken for a line of its own.
TEST(StoragePaths, LongMountTableLinesAreReadWhole) {
    sd_card sd(false);
    const std::string media = sd.root.path("media/");
    const std::string long_sd = media + std::string(1500, 'Y');
    // Another device's line whose bytes past the first 1023 read like the card's entry.
    std::string other = "/dev/sda1 " + media + "usb";
    // Pads the line to exactly 1023 characters, so a reader taking 1023 at a time would see the
    // next piece begin with the card's device name. The temporary root must be short enough that
    // the text so far stays under 1023, or the unsigned subtraction wraps.
    other += std::string(1023 - other.size(), 'Z');
    other += "/dev/mmcblk1p1 " + media + "fake vfat rw 0 0";
    const struct {
        const char* what;
        std::string table;
        std::string want; // empty: no card found
    } cases[] = {
        {"a long line's rest", other + " vfat rw 0 0\n/dev/mmcblk1p1 " + media + "SD vfat rw 0 0\n",
         media + "SD"},
        {"the card's long mount point", "/dev/mmcblk1p1 " + long_sd + " vfat rw 0 0\n", long_sd},
        {"a long line without a line end", "/dev/mmcblk1p1 " + long_sd + " vfat rw 0 0", long_sd},
        {"a long first card entry decides", "/dev/mmcblk1p1 " + long_sd + std::string(600, 'Q') +
                                                " vfat rw 0 0\n/dev/mmcblk1p1 " + media + "SD vfat rw 0 0\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(sd.mounts, c.table);
        // Large enough for the mount point of 1500 Y's, but not for the one with 600 Q's added,
        // which passes 2100 characters. That last case must give no card, not fall through to the
        // shorter entry after it.
        char buf[2048];
        EXPECT_EQ(fpick_sd_mount(buf, sizeof buf), c.want.empty() ? 0 : 1);
        // buf starts uninitialised, so comparing it with an empty want also requires a failed call
        // to leave an empty string behind.
        EXPECT_EQ(std::string(buf), c.want);
    }
}

// A stored folder or template is used where its links lead: that place must be on a drive too.
TEST(StoragePaths, AStoredPathIsUsedOnlyWhereItsLinksLeadOnADrive) {
    sd_card sd;
    const std::string internal = zov_path(ZOV_PATH_DATA_ROOT);
    const std::string outside = sd.root.path("elsewhere");
    mkdirs(sd.mount + "/Export");
    mkdirs(internal + "/Kits");
    // The targets off the drives really exist, so a resolved value of 0 for them comes from where
    // they lie and not from a failed lookup.
    mkdirs(outside + "/deep");
    write_file(sd.mount + "/tpl.xpj", "x");
    write_file(outside + "/tpl.xpj", "x");
    ASSERT_EQ(symlink(outside.c_str(), (sd.mount + "/away").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/tpl.xpj").c_str(), (sd.mount + "/away.xpj").c_str()), 0);
    ASSERT_EQ(symlink((internal + "/Kits").c_str(), (sd.mount + "/kits").c_str()), 0);
    ASSERT_EQ(symlink((sd.mount + "/Export").c_str(), (internal + "/toexport").c_str()), 0);
    ASSERT_EQ(symlink(sd.root.path("media").c_str(), (sd.mount + "/mounts").c_str()), 0);
    // lexical is the verdict on the path's text alone, resolved the verdict after following links.
    // A link that leads away therefore gives 1 and 0, whereas a path with ".." fails both.
    const struct {
        std::string path;
        int lexical, resolved;
    } cases[] = {
        {sd.mount + "/Export", 1, 1},
        {internal + "/Kits", 1, 1},
        {internal, 1, 1},
        {sd.mount + "/tpl.xpj", 1, 1},
        {sd.mount + "/kits", 1, 1},       // a link from the card to the internal drive
        {internal + "/toexport", 1, 1},   // and back
        {sd.mount + "/away", 1, 0},       // a link off the drives
        {sd.mount + "/away/deep", 1, 0},  // through it
        {sd.mount + "/away.xpj", 1, 0},   // a template file that leads off them
        {sd.mount + "/mounts", 1, 0},     // the folder of mounts itself is no drive
        {sd.mount + "/missing", 1, 0},    // names nothing now
        {sd.mount + "/../elsewhere", 0, 0},
        {outside, 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fpick_path_on_drive(c.path.c_str()), c.lexical);
        EXPECT_EQ(fpick_resolved_on_drive(c.path.c_str()), c.resolved);
    }
    EXPECT_EQ(fpick_resolved_on_drive(nullptr), 0);
}

TEST(FolderPicker, ListsFirst256SortedWithoutHiddenFilesOrLongNames) {
    sd_card sd;
    std::string dir = std::string(zov_path(ZOV_PATH_DATA_ROOT)) + "/Many";
    mkdirs(dir);
    // Numbers run from 1000 down to 701, with F on even and f on odd ones. Ignoring case gives
    // f701, F702, f703; a plain byte comparison would put every F first and fail the order check
    // below.
    for (int i = 0; i < 300; i++) mkdirs(dir + "/" + (i % 2 ? "f" : "F") + std::to_string(1000 - i));
    auto p = picker();
    fpick_list(p.get(), dir.c_str(), nullptr);
    auto names = listed(*p);
    ASSERT_EQ(names.size(), 256u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }));

    std::string small = std::string(zov_path(ZOV_PATH_DATA_ROOT)) + "/Small";
    mkdirs(small + "/beta");
    mkdirs(small + "/Alpha");
    mkdirs(small + "/.hidden");
    mkdirs(small + "/autorun");
    mkdirs(small + "/" + std::string(63, 'n'));
    // 63 characters is the longest name listed; this one, a character longer, is left out entirely
    // instead of being shortened.
    mkdirs(small + "/" + std::string(64, 'm'));
    write_file(small + "/file.txt", "x");
    fpick_list(p.get(), small.c_str(), "beta");
    EXPECT_EQ(listed(*p), (std::vector<std::string>{"Alpha", "autorun", "beta", std::string(63, 'n')}));
    // The third argument of fpick_list names the entry to select: Alpha is 0, autorun 1, beta 2. A
    // name that is not in the list selects 0, as the "missing" call below shows.
    EXPECT_EQ(p->selected.load(), 2);

    // At a removable drive's root AUTORUN is hidden; one level below it is listed.
    mkdirs(sd.mount + "/AUTORUN/AUTORUN");
    mkdirs(sd.mount + "/Music");
    fpick_list(p.get(), sd.mount.c_str(), "missing");
    EXPECT_EQ(listed(*p), (std::vector<std::string>{"Music"}));
    EXPECT_EQ(p->selected.load(), 0);
    fpick_list(p.get(), (sd.mount + "/AUTORUN").c_str(), nullptr);
    EXPECT_EQ(listed(*p), (std::vector<std::string>{"AUTORUN"}));

    // The same picker held an entry just before, so a folder that cannot be opened must empty the
    // list and not leave the old one standing.
    fpick_list(p.get(), (small + "/nope").c_str(), nullptr);
    EXPECT_EQ(p->count.load(), 0);
}

TEST(FolderPicker, OpenFallsBackToNearestFolderOnADrive) {
    sd_card sd(false);
    std::string data = zov_path(ZOV_PATH_DATA_ROOT);
    mkdirs(data + "/Riruves/Kicks");
    auto p = picker();
    // With no card in, the fallback ends at the data root. A missing tail is dropped until an
    // existing folder is reached, so Kicks/gone/deeper opens Kicks, but a path with ".." goes
    // straight to the root even though its target exists.
    const struct {
        std::string ask, shown;
    } cases[] = {
        {data + "/Riruves/Kicks/gone/deeper", data + "/Riruves/Kicks"},
        {data + "/Riruves/../Riruves", data},
        {"relative/Riruves", data},
        {"/etc", data},
        {sd.root.path("media/NOCARD/x"), data},
        {data + "/Riruves", data + "/Riruves"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ask);
        // Planting an old notice before each call makes the empty check below prove that opening
        // clears it.
        snprintf(p->notice, sizeof p->notice, "old");
        fpick_open(p.get(), c.ask.c_str());
        EXPECT_EQ(std::string(p->path), c.shown);
        EXPECT_STREQ(p->notice, "");
    }
    // insert only writes the table entry; mkdirs then creates the mount folder as well as the one
    // inside it. With both present, the fallback moves from the data root to the card's folder.
    sd.insert();
    mkdirs(sd.mount + "/ZOR-Riruve");
    fpick_open(p.get(), "/gone");
    EXPECT_EQ(std::string(p->path), sd.mount + "/ZOR-Riruve");
}

TEST(FolderPicker, ActionsWalkAndSwitchDrives) {
    sd_card sd(false);
    std::string data = zov_path(ZOV_PATH_DATA_ROOT);
    mkdirs(data + "/A/Inner");
    mkdirs(data + "/B");
    auto p = picker();
    fpick_open(p.get(), data.c_str());
    // Going up at a drive's root asks the caller to leave and keeps both path and list, so the
    // picker never climbs above the drive.
    EXPECT_EQ(fpick_run(p.get(), FPICK_UP), FPICK_RESULT_LEAVE);
    EXPECT_EQ(std::string(p->path), data);
    EXPECT_EQ(listed(*p), (std::vector<std::string>{"A", "B"}));

    // Turning stops at the ends instead of wrapping: 0 + 5 gives 1, the last of two entries, and 1
    // - 9 gives 0.
    fpick_turn(p.get(), 5);
    EXPECT_EQ(p->selected.load(), 1);
    fpick_turn(p.get(), -9);
    EXPECT_EQ(p->selected.load(), 0);
    EXPECT_EQ(fpick_run(p.get(), FPICK_ENTER), 0);
    EXPECT_EQ(std::string(p->path), data + "/A");
    EXPECT_EQ(fpick_run(p.get(), FPICK_ENTER), 0);
    EXPECT_EQ(std::string(p->path), data + "/A/Inner");
    EXPECT_EQ(p->count.load(), 0);
    // An empty list has no last entry to stop at, so the selection must stay 0 and not become -1.
    fpick_turn(p.get(), 3);
    EXPECT_EQ(p->selected.load(), 0);
    EXPECT_EQ(fpick_run(p.get(), FPICK_ENTER), 0) << "nothing to enter";
    EXPECT_EQ(fpick_run(p.get(), FPICK_UP), 0);
    EXPECT_EQ(fpick_run(p.get(), FPICK_UP), 0);
    EXPECT_EQ(std::string(p->path), data);
    EXPECT_EQ(p->selected.load(), 0) << "the folder just left is selected";

    // No card: the list stays and the path line tells; the next action clears it.
    log_clear();
    EXPECT_EQ(fpick_run(p.get(), FPICK_DRIVE), 0);
    EXPECT_STREQ(p->notice, "No SD card");
    EXPECT_EQ(std::string(p->path), data);
    EXPECT_EQ(listed(*p), (std::vector<std::string>{"A", "B"}));
    EXPECT_NE(log_text().find("fpick: drive -> No SD card\n"), std::string::npos);
    EXPECT_EQ(fpick_run(p.get(), FPICK_USE), FPICK_RESULT_USE);
    EXPECT_STREQ(p->notice, "");

    sd.insert();
    mkdirs(sd.mount + "/Samples");
    EXPECT_EQ(fpick_run(p.get(), FPICK_DRIVE), 0);
    EXPECT_EQ(std::string(p->path), sd.mount);
    EXPECT_EQ(listed(*p), (std::vector<std::string>{"Samples"}));
    EXPECT_NE(log_text().find("fpick: drive -> " + sd.mount + "\n"), std::string::npos);
    EXPECT_EQ(fpick_run(p.get(), FPICK_ENTER), 0);
    EXPECT_EQ(fpick_run(p.get(), FPICK_UP), 0);
    EXPECT_EQ(fpick_run(p.get(), FPICK_UP), FPICK_RESULT_LEAVE) << "up at the card's root";
    EXPECT_EQ(fpick_run(p.get(), FPICK_DRIVE), 0);
    EXPECT_EQ(std::string(p->path), data);

    const int notes[][2] = {{12, FPICK_UP}, {13, FPICK_DRIVE}, {14, FPICK_USE}, {111, FPICK_ENTER}};
    for (const auto& n : notes) {
        EXPECT_EQ(fpick_note(p.get(), n[0]), 1);
        // fpick_note only stores the action; fpick_run is not called here. Exchanging with 0 takes
        // it and empties the slot, which the final check needs to show that the unassigned note 9
        // stores nothing.
        EXPECT_EQ(p->action.exchange(0), n[1]);
    }
    EXPECT_EQ(fpick_note(p.get(), 9), 0);
    EXPECT_EQ(p->action.load(), 0);
}

TEST(FolderPicker, EnterRefusesPathsPast383Characters) {
    sd_card sd(false);
    std::string deep = zov_path(ZOV_PATH_DATA_ROOT);
    while (deep.size() < 330) deep += "/" + std::string(40, 'd');
    deep = deep.substr(0, 330);
    // With the separating slash this path is 330 + 1 + 52 = 383 characters and may be entered; the
    // next is 384 and may not.
    mkdirs(deep + "/" + std::string(52, 'e'));
    mkdirs(deep + "/" + std::string(53, 'f'));
    auto p = picker();
    fpick_list(p.get(), deep.c_str(), std::string(53, 'f').c_str());
    // A refused enter returns 0 just as a successful one does, so only the unchanged path tells
    // them apart.
    EXPECT_EQ(fpick_run(p.get(), FPICK_ENTER), 0);
    EXPECT_EQ(std::string(p->path), deep) << "330 + 53 > 382";
    // The e folder sorts directly before the f folder, so one step back selects the name that
    // still fits.
    fpick_turn(p.get(), -1);
    EXPECT_EQ(fpick_run(p.get(), FPICK_ENTER), 0);
    EXPECT_EQ(std::string(p->path), deep + "/" + std::string(52, 'e'));
}

TEST(FolderPicker, DrawsHeaderSwitchAndSelectedSlot) {
    sd_card sd(false);
    std::string data = zov_path(ZOV_PATH_DATA_ROOT);
    mkdirs(data + "/A");
    mkdirs(data + "/B");
    auto p = picker();
    // The non-zero fill makes the black check meaningful: each pixel must have been written, even
    // with no path to show.
    std::vector<uint32_t> px(320 * 227, 0x123456);
    fpick_draw(p.get(), px.data(), 227, 13, "Use Folder");
    EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint32_t v) { return v == 0; })) << "empty path: black";

    fpick_open(p.get(), data.c_str());
    fpick_turn(p.get(), 1);
    fpick_draw(p.get(), px.data(), 227, 13, "Use Folder");
    // Row 0 of the buffer is screen row 13, so (205, 29) reads index 16 * 320 + 205 = 5325. There
    // is no bounds check: screen_y must stay within 13 to 239.
    auto at = [&](int x, int screen_y) { return px[(screen_y - 13) * 320 + x]; };
    EXPECT_EQ(at(120, 20), 0xffffffu);   // tab box
    EXPECT_EQ(at(205, 29), 0xa6a6a6u);
    EXPECT_EQ(at(155, 33), 0xffffffu);   // internal part lit
    EXPECT_EQ(at(170, 33), 0x45454du);   // removable part dark
    EXPECT_EQ(at(14, 23), 0xffffffu);    // chevron tip (k = 0)
    // Slots are 26 rows high starting at 42, so slot 1 begins at 68 and this probe reads row 71.
    EXPECT_EQ(at(100, 42 + 26 + 3), 0x2e2e33u); // selection in slot 1
    EXPECT_EQ(at(4, 42 + 26 + 3), 0x17171au);
    EXPECT_EQ(at(100, 42 + 3), 0u);      // slot 0 not selected
    EXPECT_EQ(at(16, 51), 0xffffffu);    // folder icon of slot 0
    EXPECT_EQ(at(20, 56), 0u);           // its hollow inside
    // The same point of the icon one slot lower: its hollow lets the selection colour through,
    // where slot 0 shows black.
    EXPECT_EQ(at(20, 56 + 26), 0x2e2e33u);
}
