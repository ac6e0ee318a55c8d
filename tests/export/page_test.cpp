// The Export page: opening, rows and values, keys, knobs, the sequence list and the drawing.
#include "fakeui.h"
#include "xfixture.h"

#include "screen/settings.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The project these tests share: three sequences of 8, 4 and 16 bars, of which the second has no
// events, and one track. Verse is current, so row 0 opens on it although it sits in slot 2.
struct ExportPage : export_fixture {
    uint64_t s1 = 0, s2 = 0, s3 = 0, t1 = 0;
    void SetUp() override {
        // The base SetUp comes first: it resets g_m and builds the project block that add_sequence
        // and add_track write into.
        export_fixture::SetUp();
        s1 = add_sequence(0, 8, "Sequence 1");
        s2 = add_sequence(1, 4, "Empty");
        s3 = add_sequence(2, 16, "Verse");
        t1 = add_track("Kick");
        set_events(s1, t1);
        set_events(s3, t1);
        // add_sequence makes the first sequence current, so the choice of Verse has to follow the
        // additions.
        set_current(s3);
    }
    std::vector<int> rows() {
        // Row kinds run from 0 to 10, so eleven entries hold the longest list. The count returned
        // says how many were filled.
        int list[11];
        const int n = export_rows(list);
        return std::vector<int>(list, list + n);
    }
    std::string value(int kind) {
        char b[128];
        export_row_value(kind, b, sizeof b);
        return b;
    }
    // Moves the cursor with the wheel to the row of the given kind and returns its position, or -1
    // when that row is not shown. Kind and position differ: with both switches on, kind 4 sits at
    // position 5.
    int cursor_to(int kind) {
        auto r = rows();
        for (size_t i = 0; i < r.size(); i++)
            if (r[i] == kind) {
                const int d = (int)i - export_view_for_test().cursor;
                // The wheel sends a relative move in seven bits, a negative one as 128 + d. From
                // row 8 to row 2, d is -6 and 122 is sent.
                export_cc(100, d >= 0 ? d : 128 + d);
                return (int)i;
            }
        return -1;
    }
};

TEST_F(ExportPage, RowsFollowTheSwitchesAndTheTwoAreNeverBothOff) {
    EXPECT_EQ(rows(), (std::vector<int>{0, 1, 2, 3, 5, 4, 6, 7, 8, 9, 10}));
    export_row_step(3, 1, 1); // Mixdown off
    // Kind 5 is shown only with Mixdown on. Below, kind 8 goes away with Stems in the same manner.
    EXPECT_EQ(rows(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10}));
    export_row_step(4, 1, 1); // Stems off: Mixdown comes back
    EXPECT_EQ(settings_export(EXPORT_STEMS), 0);
    EXPECT_EQ(settings_export(EXPORT_MIX), 1);
    EXPECT_EQ(rows(), (std::vector<int>{0, 1, 2, 3, 5, 4, 6, 7, 9, 10}));
    // The same rule from the other side: Mixdown is now the one left on, so switching it off
    // brings Stems back.
    export_row_step(3, 1, 1);
    EXPECT_EQ(settings_export(EXPORT_MIX), 0);
    EXPECT_EQ(settings_export(EXPORT_STEMS), 1);
}

TEST_F(ExportPage, ValueTexts) {
    // Before the page has been opened no list has been built, and the row shows a placeholder.
    EXPECT_EQ(value(0), "...");
    open_ready();
    // The slot number is shown counted from one, so Verse in slot 2 reads S03.
    EXPECT_EQ(value(0), "S03 Verse (16 bars)");
    EXPECT_EQ(value(1), "Bar 1");
    EXPECT_EQ(value(2), "Bar 16");
    EXPECT_EQ(value(3), "On");
    EXPECT_EQ(value(6), "Off");
    settings_set_export(EXPORT_TAIL, 3);
    EXPECT_EQ(value(6), "3 s");
    EXPECT_EQ(value(7), "Int: Export") << "no card, no setting: present";
    EXPECT_EQ(value(8), "Subfolder");
    EXPECT_EQ(value(9), "Off");
    EXPECT_EQ(value(10), "\" - \"");
    export_row_step(10, 1, 1);
    EXPECT_EQ(value(10), "\"_\"");
    // One step back from the first choice wraps to the last, which is why Off turns into Mix +
    // Stems.
    export_row_step(9, -1, 1);
    EXPECT_EQ(value(9), "Mix + Stems");

    // The setter accepts a folder that does not exist. It is the row's text that reports it as
    // missing.
    ASSERT_EQ(settings_set_export_dir(root.path("data/UserContent/Gone").c_str()), 0);
    EXPECT_EQ(value(7), "Int: Gone (missing)");
    ASSERT_EQ(settings_set_export_dir(root.path("data/UserContent").c_str()), 0);
    EXPECT_EQ(value(7), "Int: /") << "the drive root itself";
}

TEST_F(ExportPage, FolderRowReadsTheCardWhenThereIsOne) {
    const std::string mount = root.path("media/CARD");
    mkdir(mount.c_str(), 0755);
    mkdir((mount + "/ZOR-Riruve").c_str(), 0755);
    // Replaces the mount table SetUp wrote with one that lists a card. The folder query below
    // already sees it, with no page opened in between.
    write_file(root.path("mounts"), "/dev/mmcblk1p1 " + mount + " vfat rw 0 0\n");
    char dir[384];
    EXPECT_EQ(export_folder(dir, sizeof dir), 1);
    EXPECT_EQ(std::string(dir), mount + "/ZOR-Riruve/Riruves/User/Export");
    EXPECT_EQ(value(7), "SD: Export");
}

TEST_F(ExportPage, ListHoldsOnlySequencesWithEventsAndSelectsTheCurrentOne) {
    // Empties the log so that the searches below can match only what this opening writes.
    log_clear();
    open_ready();
    auto v = export_view_for_test();
    EXPECT_EQ(v.row_count, 2);
    // The selection is a row of the filtered list, not a slot: Sequence 1 is row 0, Empty is left
    // out, and Verse in slot 2 becomes row 1.
    EXPECT_EQ(v.selected, 1);
    EXPECT_EQ(v.end_bar, 16);
    EXPECT_NE(log_text().find("export: 2 sequence(s) with events of 3 slots, current "),
              std::string::npos);
    EXPECT_NE(log_text().find("at row 1 (idx 2)"), std::string::npos);
    export_row_step(0, 1, 0); // above the range without wrap: stays on the last row
    EXPECT_EQ(export_view_for_test().selected, 1);
    // With wrap the step past the last row lands on row 0, and the bar range is set anew to the
    // whole of that sequence, here 1 to 8.
    export_row_step(0, 1, 1);
    v = export_view_for_test();
    EXPECT_EQ(v.selected, 0);
    EXPECT_EQ(v.start_bar, 1);
    EXPECT_EQ(v.end_bar, 8);
    // The name "Sequence 1" adds nothing to the number and is not shown, unlike "Verse" above.
    EXPECT_EQ(value(0), "S01 (8 bars)");
}

// The host's sequence count is read as at most 256 slots: a sequence past them is not looked at.
TEST_F(ExportPage, TheSequenceCountIsCappedAtTwoHundredFiftySixSlots) {
    // The cases sit on the edges: slot 255 is the last one looked at and 256 the first ignored.
    // 0xfffffff0 would be -16 as a signed count and must still give 256 slots. 40 is below the cap
    // and stays as it is.
    struct {
        uint32_t count;
        int with_events_at, rows, slots;
    } cases[] = {
        {300, 255, 1, 256}, {300, 256, 0, 256}, {0xfffffff0u, 10, 1, 256}, {40, 39, 1, 40}};
    for (const auto& c : cases) {
        // The project stores the bare address of this array, so it has to stay alive until
        // open_ready has built the list. Its 300 entries cover the 256 slots read even when the
        // count claims far more.
        std::vector<uint64_t> array(300, s2); // no events
        array[c.with_events_at] = s3;
        const uint64_t at = (uint64_t)array.data();
        memcpy(reinterpret_cast<uint8_t*>(g_m.project) + 0x1250, &at, 8);
        memcpy(reinterpret_cast<uint8_t*>(g_m.project) + 0x125c, &c.count, 4);
        log_clear();
        // With the page still open from the case before, B3 would start an export instead of
        // opening the page and building a new list.
        export_note(12, 127, 0); // B1 closes the page
        export_note(12, 0, 0);
        open_ready();
        EXPECT_EQ(export_view_for_test().row_count, c.rows) << c.count << " " << c.with_events_at;
        const std::string of = " sequence(s) with events of " + std::to_string(c.slots) + " slots";
        EXPECT_NE(log_text().find(of), std::string::npos)
            << log_text();
    }
}

TEST_F(ExportPage, NoSequenceWithEventsShowsNoneAndB3DoesNothing) {
    // The sequences stay in the project, but without events none of them gets into the list.
    g_m.events.clear();
    open_ready();
    EXPECT_EQ(value(0), "None");
    // The key is still taken by the page, so the host does not act on it either.
    EXPECT_EQ(press(14), 1);
    run_ui();
    EXPECT_FALSE(export_view_for_test().running);
    EXPECT_TRUE(export_view_for_test().page_open);
    EXPECT_TRUE(g_m.renders.empty());
}

TEST_F(ExportPage, StartAndEndStayInOrderWheelPressWrapsKnobStops) {
    open_ready(); // 16 bars
    // The last argument chooses between wrapping (1) and stopping (0) at the end of the range.
    // Start moves between 1 and End, End between Start and the sequence's bars.
    export_row_step(1, -1, 0);
    EXPECT_EQ(export_view_for_test().start_bar, 1);
    export_row_step(1, -1, 1);
    EXPECT_EQ(export_view_for_test().start_bar, 16) << "wraps to End";
    export_row_step(2, -1, 0);
    EXPECT_EQ(export_view_for_test().end_bar, 16) << "End cannot drop below Start";
    export_row_step(1, 1, 1);
    EXPECT_EQ(export_view_for_test().start_bar, 1);
    // Start is back at 1, so End stepping above 16 wraps to 1, and the step back from there wraps
    // to 16 again.
    export_row_step(2, 1, 1);
    EXPECT_EQ(export_view_for_test().end_bar, 1) << "above the bars wraps to Start";
    export_row_step(2, -1, 1);
    EXPECT_EQ(export_view_for_test().end_bar, 16);
    // The tail runs from 0 to 10 seconds: one step below 0 wraps to 10, and one step above 10
    // wraps to 0.
    export_row_step(6, -1, 1);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 10);
    export_row_step(6, 1, 0);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 10);
    export_row_step(6, 1, 1);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 0);

    // K1 on the Tail row: steps of 4 or an end stop, without wrap.
    cursor_to(6);
    EXPECT_EQ(export_cc(16, 60), 1); // first value only taken as the position
    EXPECT_EQ(settings_export(EXPORT_TAIL), 0);
    export_cc(16, 62);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 0) << "a move of 2 is not a step";
    // Counted from 60, where the last step or start was, the move is now 4. The smaller move to 62
    // was not lost, it adds up.
    export_cc(16, 64);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 1);
    // A move of 63 still makes a single step, as does the drop of 27 to 100 below: one message
    // changes the value by one at most.
    export_cc(16, 127);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 2);
    export_cc(16, 127);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 2) << "no move, no step";
    export_cc(16, 100);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 1);
    // The wheel press on the same row wraps.
    export_row_step(6, -1, 0);
    ASSERT_EQ(settings_export(EXPORT_TAIL), 0);
    // Note 111 is the wheel press, which steps the row forward by one.
    press(111);
    EXPECT_EQ(settings_export(EXPORT_TAIL), 1);
}

TEST_F(ExportPage, OpeningNeedsTheScreenAloneOrUnderKnobFx) {
    struct {
        const char* what;
        int visible, question, other, nr, kfx, shift;
        int opens;
    } cases[] = {
        {"alone", 1, 0, 0, 0, 0, 0, 1},       {"knob fx over it", 1, 0, 0, 0, 1, 0, 1},
        {"hidden", 0, 0, 0, 0, 0, 0, 0},      {"question", 1, 1, 0, 0, 0, 0, 0},
        {"note repeat", 1, 0, 0, 1, 0, 0, 0}, {"another screen", 1, 0, 1, 0, 0, 0, 0},
        {"shift", 1, 0, 0, 0, 0, 1, 0},
    };
    for (auto& c : cases) {
        // Starts the module afresh for each case, so that a page opened or a key held in the case
        // before cannot change the result.
        export_test_start(h.base);
        set_visible(c.visible);
        g_m.question = c.question;
        g_m.other = g_m.visible_other = c.other;
        g_m.note_repeat = c.nr;
        g_m.knob_fx = c.kfx;
        // Drops jobs left by the case before, so the count below is that of this press alone: one
        // job when the page opens, none otherwise.
        fakeui_clear();
        EXPECT_EQ(export_note(14, 127, c.shift), c.opens) << c.what;
        EXPECT_EQ(export_view_for_test().page_open, c.opens) << c.what;
        EXPECT_EQ(fakeui_pending(), (size_t)c.opens) << c.what << ": the list job";
        // The release goes where the press went, once.
        EXPECT_EQ(export_note(14, 0, c.shift), c.opens) << c.what;
        EXPECT_EQ(export_note(14, 0, c.shift), 0) << c.what;
    }
}

TEST_F(ExportPage, NoSecondPageWhileAnExportRuns) {
    open_ready();
    // B3 on the open page starts the export and closes the page at once. No posted job is run
    // here, so the chain cannot end before the second press.
    EXPECT_EQ(press(14), 1);
    auto v = export_view_for_test();
    EXPECT_TRUE(v.running);
    EXPECT_FALSE(v.page_open);
    EXPECT_EQ(press(14), 0) << "B3 is the host's until the chain ends";
    EXPECT_FALSE(export_view_for_test().page_open);
    fakeui_clear();
}

TEST_F(ExportPage, KeysOnThePage) {
    open_ready();
    EXPECT_EQ(press(13), 1) << "B2 is taken and does nothing";
    EXPECT_TRUE(export_view_for_test().page_open);
    // A note the page has no use for is passed on to the host.
    EXPECT_EQ(press(60), 0);
    // Note Repeat over it: B1-B3 go to the host, the wheel press stays.
    g_m.note_repeat = 1;
    EXPECT_EQ(press(12), 0);
    EXPECT_TRUE(export_view_for_test().page_open);
    // Reads 1 because the wheel press still belongs to the page under Note Repeat, while B1 did
    // not even close it.
    EXPECT_EQ(press(111), 1);
    g_m.note_repeat = 0;
    g_m.question = 1;
    EXPECT_EQ(press(12), 0);
    g_m.question = 0;
    EXPECT_EQ(press(12), 1);
    EXPECT_FALSE(export_view_for_test().page_open);
    // The screen going away closes the page and the key goes on to the host.
    open_ready();
    set_visible(false);
    EXPECT_EQ(press(111), 0);
    EXPECT_FALSE(export_view_for_test().page_open);
}

TEST_F(ExportPage, WheelMovesTheCursorWithinSevenShownRows) {
    open_ready();
    EXPECT_EQ(export_cc(100, 5), 1);
    EXPECT_EQ(export_view_for_test().cursor, 5);
    EXPECT_EQ(export_view_for_test().top, 0);
    export_cc(100, 3);
    EXPECT_EQ(export_view_for_test().cursor, 8);
    // Seven rows fit, so the top follows just far enough to keep the cursor in view: 8 - 6 = 2,
    // and for the last row 10 - 6 = 4.
    EXPECT_EQ(export_view_for_test().top, 2);
    export_cc(100, 20);
    EXPECT_EQ(export_view_for_test().cursor, 10) << "clamped to the rows";
    EXPECT_EQ(export_view_for_test().top, 4);
    // Nine rows up from 10 gives 1. That is above the shown rows, so the top moves to the cursor
    // itself.
    export_cc(100, 128 - 9);
    EXPECT_EQ(export_view_for_test().cursor, 1);
    EXPECT_EQ(export_view_for_test().top, 1);
    EXPECT_EQ(export_cc(17, 3), 0) << "K2 goes to the host";
    g_m.knob_fx = 1;
    EXPECT_EQ(export_cc(16, 3), 0) << "under Knob FX only the wheel";
    EXPECT_EQ(export_cc(100, 1), 1);
    g_m.knob_fx = 0;
    g_m.other = g_m.visible_other = 1;
    EXPECT_EQ(export_cc(100, 1), 0);
}

TEST_F(ExportPage, MissingFolderOpensThePickerAtTheDefaultWithANotice) {
    ASSERT_EQ(settings_set_export_dir(root.path("data/UserContent/Gone").c_str()), 0);
    open_ready();
    EXPECT_EQ(press(14), 1);
    // The key press only asks for the export. The check of the folder and the opening of the
    // picker take effect in the page pass.
    export_page_pass();
    auto v = export_view_for_test();
    EXPECT_FALSE(v.running);
    EXPECT_TRUE(v.picker_open);
    EXPECT_STREQ(v.notice, "Folder not found: pick one");
    // The default folder does not exist yet: the picker starts at the nearest one there is.
    EXPECT_EQ(std::string(v.picker_path), root.path("data/UserContent"));
    // With the picker open the wheel and K1 are its own, K2 is not.
    EXPECT_EQ(export_cc(16, 5), 1);
    EXPECT_EQ(export_cc(18, 5), 0);
    // Use Folder stores the picker's folder.
    mkdir(root.path("data/UserContent/Mine").c_str(), 0755);
    // The new folder Mine is there to show that B3 takes the folder the picker stands in, not one
    // listed inside it.
    EXPECT_EQ(press(14), 1);
    log_clear();
    export_page_pass();
    EXPECT_FALSE(export_view_for_test().picker_open);
    char dir[128];
    settings_export_dir(dir, sizeof dir);
    EXPECT_EQ(std::string(dir), root.path("data/UserContent"));
    EXPECT_NE(log_text().find("export: folder " + root.path("data/UserContent")), std::string::npos);
}

TEST_F(ExportPage, FolderRowOpensThePickerOnlyFromTheWheelPress) {
    open_ready();
    const int at = cursor_to(7);
    ASSERT_GE(at, 0);
    // The first value sets the knob's position and the second is 20 away, which would be a step on
    // a value row.
    export_cc(16, 10);
    export_cc(16, 30);
    export_page_pass();
    EXPECT_FALSE(export_view_for_test().picker_open);
    press(111);
    export_page_pass();
    EXPECT_TRUE(export_view_for_test().picker_open);
    EXPECT_STREQ(export_view_for_test().notice, "");
    press(12); // up at the drive root leaves the picker
    export_page_pass();
    EXPECT_FALSE(export_view_for_test().picker_open);
    EXPECT_TRUE(export_view_for_test().page_open);
}

TEST_F(ExportPage, DrawingPutsTheCursorBandUnderItsRow) {
    open_ready();
    export_page_pass();
    const uint32_t* img = export_picture_for_test();
    // The picture is 320 pixels wide and stored line by line.
    auto px = [&](int x, int y) { return img[y * 320 + x]; };
    // The band of row 0 covers x 4 to 293 and y 41 to 66, with a one pixel edge of the darker
    // colour on either side.
    EXPECT_EQ(px(4, 41), 0x2e2e33u);
    EXPECT_EQ(px(293, 66), 0x2e2e33u);
    EXPECT_EQ(px(3, 50), 0x17171au);
    EXPECT_EQ(px(294, 50), 0x17171au);
    EXPECT_EQ(px(295, 50), 0u);
    EXPECT_EQ(px(4, 67), 0u);
    EXPECT_EQ(px(19, 8), 0xffffffu) << "the back chevron's tip row";
    export_cc(100, 2);
    export_page_pass();
    EXPECT_EQ(px(4, 41), 0u);
    // Rows are 26 lines high, so two rows down the band starts at 41 + 52 = 93.
    EXPECT_EQ(px(4, 41 + 52), 0x2e2e33u);
}

TEST_F(ExportPage, B3LabelPaintClearsItsCorner) {
    std::vector<uint32_t> fb(320 * 240, 0x123456);
    export_b3_paint(fb.data(), 320, 240);
    EXPECT_EQ(fb[9 * 320 + 214], 0u);
    EXPECT_EQ(fb[29 * 320 + 319], 0u);
    EXPECT_EQ(fb[30 * 320 + 214], 0x123456u);
    EXPECT_EQ(fb[9 * 320 + 213], 0x123456u);
    EXPECT_EQ(fb[8 * 320 + 300], 0x123456u);
    std::vector<uint32_t> small(320 * 9, 0x123456);
    export_b3_paint(small.data(), 320, 9);
    EXPECT_EQ(small[8 * 320 + 300], 0x123456u) << "nine lines or fewer: nothing cleared";
}

} // namespace
